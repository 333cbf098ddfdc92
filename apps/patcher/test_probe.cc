// A stand-in for an executable of the suite in the patcher's tests: it carries the 14-byte
// constant block in its initialised data and prints the key count it reads at run time.
// The block is read through a volatile access, so the compiler cannot fold the count into
// the code and a patched file really reports the patched value.
#include <cstdio>

namespace dorvik {

// Key lengths of keys 1 to 6, the marker's length, the marker, the key count, 0.
unsigned char probe_constant_block[14] = {20, 20, 5, 2, 2, 4, 5, 'V', 'o', 'T', 'e', 'Q', 5, 0};

}  // namespace dorvik

int main() {
  const volatile unsigned char* block = dorvik::probe_constant_block;
  std::printf("key count: %d\n", block[12]);
  return 0;
}
