#!/usr/bin/env bash
# Makes the sample source database SAMPLE.DAT and SAMPLE.IXN beside this script from
# contacts.csv, with a built nubrix (the argument, or build/tools/nubrix). The build makes
# the same files in build/samples; a test checks that the committed ones match the CSV.
set -euo pipefail
cd "$(dirname "$0")"
nubrix=${1:-../build/tools/nubrix}
rm -f SAMPLE.DAT SAMPLE.IXN
"$nubrix" make SAMPLE contacts.csv
