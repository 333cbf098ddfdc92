/*
 * Writes a CSV file of made-up contact rows for tests, drawing every value from one 64-bit
 * Mersenne Twister seeded by the caller. Small helpers pick from fixed word tables, either evenly
 * or skewed toward the front, and build surnames, digit runs and phone numbers in several shapes.
 * WriteMadeUpContactsCsv writes a header, then draws twelve fields per row, quotes any field
 * holding a comma or double quote, and joins them with commas. Every draw advances the one shared
 * generator, so adding or reordering a draw changes every value after it.
 */
#include "testing/made_up_contacts.h"

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace dorvik::testing {
namespace {

// Common family names come first, so PickSkewed returns those near the front most often; accented
// and apostrophe names are written as they stand, since neither character triggers quoting.
const char* const kSurnames[] = {
    "Smith",      "Johnson",   "Williams",   "Brown",     "Jones",      "Garcia",    "Miller",
    "Davis",      "Rodriguez", "Martinez",   "Hernandez", "Lopez",      "Gonzalez",  "Wilson",
    "Anderson",   "Thomas",    "Taylor",     "Moore",     "Jackson",    "Martin",    "Lee",
    "Perez",      "Thompson",  "White",      "Harris",    "Sanchez",    "Clark",     "Ramirez",
    "Lewis",      "Robinson",  "Walker",     "Young",     "Allen",      "King",      "Wright",
    "Scott",      "Torres",    "Nguyen",     "Hill",      "Flores",     "Green",     "Adams",
    "Nelson",     "Baker",     "Hall",       "Rivera",    "Campbell",   "Mitchell",  "Carter",
    "Roberts",    "Gomez",     "Phillips",   "Evans",     "Turner",     "Diaz",      "Parker",
    "Cruz",       "Edwards",   "Collins",    "Reyes",     "Stewart",    "Morris",    "Morales",
    "Murphy",     "Cook",      "Rogers",     "Gutierrez", "Ortiz",      "Morgan",    "Cooper",
    "Peterson",   "Bailey",    "Reed",       "Kelly",     "Howard",     "Ramos",     "Kim",
    "Cox",        "Ward",      "Richardson", "Watson",    "Brooks",     "Chavez",    "Wood",
    "James",      "Bennett",   "Gray",       "Mendoza",   "Ruiz",       "Hughes",    "Price",
    "Alvarez",    "Castillo",  "Sanders",    "Patel",     "Myers",      "Long",      "Ross",
    "Foster",     "Jimenez",   "Powell",     "Jenkins",   "Perry",      "Russell",   "Sullivan",
    "Bell",       "Coleman",   "Butler",     "Henderson", "Barnes",     "Gonzales",  "Fisher",
    "Vasquez",    "Simmons",   "Romero",     "Jordan",    "Patterson",  "Alexander", "Hamilton",
    "Graham",     "Reynolds",  "Griffin",    "Wallace",   "Moreno",     "West",      "Cole",
    "Hayes",      "Bryant",    "Herrera",    "Gibson",    "Ellis",      "Tran",      "Medina",
    "Aguilar",    "Stevens",   "Murray",     "Ford",      "Castro",     "Marshall",  "Owens",
    "Harrison",   "Fernandez", "McDonald",   "Woods",     "Washington", "Kennedy",   "Wells",
    "Vargas",     "Henry",     "Chen",       "Freeman",   "Webb",       "Tucker",    "Guzman",
    "Burns",      "Crawford",  "Olson",      "Simpson",   "Porter",     "Hunter",    "Gordon",
    "Mendez",     "Silva",     "Shaw",       "Snyder",    "Mason",      "Dixon",     "Muñoz",
    "Hunt",       "Hicks",     "Holmes",     "Palmer",    "Wagner",     "Black",     "Robertson",
    "Boyd",       "Rose",      "Stone",      "Salazar",   "Fox",        "Warren",    "Mills",
    "Meyer",      "Rice",      "Schmidt",    "Garza",     "Daniels",    "Ferguson",  "Nichols",
    "Stephens",   "Soto",      "Weaver",     "Ryan",      "Gardner",    "Payne",     "Grant",
    "Dunn",       "Kelley",    "Spencer",    "Hawkins",   "Arnold",     "Pierce",    "Vázquez",
    "Hansen",     "Peters",    "Santos",     "Hart",      "Bradley",    "Knight",    "Elliott",
    "Cunningham", "Duncan",    "Armstrong",  "Hudson",    "Carroll",    "Lane",      "Riley",
    "Andrews",    "Alvarado",  "Ray",        "Delgado",   "Berry",      "Perkins",   "Hoffman",
    "Johnston",   "Matthews",  "Peña",       "Richards",  "Willis",     "Carpenter", "Lawrence",
    "Sandoval",   "Guerrero",  "George",     "Chapman",   "Rios",       "Estrada",   "Ortega",
    "Watkins",    "Greene",    "Nuñez",      "Wheeler",   "Valdez",     "Harper",    "Burke",
    "Larson",     "Santiago",  "Maldonado",  "Morrison",  "Franklin",   "Carlson",   "Austin",
    "Dominguez",  "Carr",      "Lawson",     "Jacobs",    "O'Brien",    "Lynch",     "Singh",
    "Vega",       "Bishop",    "Montgomery", "Oliver",    "Jensen",     "Harvey",    "Williamson",
    "Gilbert",    "Dean",      "Sims",       "Espinoza",  "Howell",     "Li",        "Wong",
    "Reid",       "Hanson",    "Le",         "McCoy",     "Garrett",    "Burton",    "Fuller",
    "Wang",       "Weber",     "Welch",      "Rojas",     "Lucas",      "Marquez",   "Fields",
    "Park",       "Yang",      "Little",     "Banks",     "Padilla",    "Day",       "Walsh",
    "Bowman",     "Schultz",   "Luna",       "Fowler",    "Mejia",      "Davidson",  "Acosta",
    "Brewer",     "May",       "Holland",    "Juarez",    "Newman",     "Pearson",   "Curtis",
    "Cortez",     "Douglas",   "Schneider",  "Joseph",    "Barrett",    "Navarro",   "Figueroa",
    "Keller",     "Avila",     "Wade",       "Molina",    "Stanley",    "Hopkins",   "Campos",
    "Müller",     "Schäfer",   "Köhler",     "Björk",     "Lövgren",    "François",  "Häkkinen",
};
// Family names made of two parts, for the long tail a real list has.
const char* const kSurnameStarts[] = {
    "Ander",  "Berg",  "Lind", "Kowal", "Novak", "Peter", "Chris", "Holm",  "Karl",  "Nord",
    "Wester", "Oster", "Sund", "Dahl",  "Fern",  "Black", "Ash",   "Brook", "Cald",  "Dun",
    "Hart",   "Kings", "Mar",  "Old",   "Rad",   "Stan",  "Thorn", "Wal",   "Whit",  "Win",
    "Alder",  "Bram",  "Crom", "Eller", "Gold",  "Hal",   "Lang",  "Roth",  "Stein", "Wein",
};
// Second halves joined to a start by Surname, as "Lind" with "berg" giving "Lindberg".
const char* const kSurnameEnds[] = {
    "son",   "sen",   "ski",  "man",   "er",    "berg",  "ley",   "ton", "wood", "ford",
    "field", "stein", "holm", "quist", "strom", "ridge", "worth", "by",  "well", "ing",
};
// Given names, picked with PickSkewed, so the accented entries at the end come up rarely.
const char* const kFirstNames[] = {
    "James",     "Mary",      "Robert",    "Patricia", "John",      "Jennifer", "Michael",
    "Linda",     "David",     "Elizabeth", "William",  "Barbara",   "Richard",  "Susan",
    "Joseph",    "Jessica",   "Thomas",    "Sarah",    "Charles",   "Karen",    "Christopher",
    "Lisa",      "Daniel",    "Nancy",     "Matthew",  "Betty",     "Anthony",  "Margaret",
    "Mark",      "Sandra",    "Donald",    "Ashley",   "Steven",    "Kimberly", "Paul",
    "Emily",     "Andrew",    "Donna",     "Joshua",   "Michelle",  "Kenneth",  "Carol",
    "Kevin",     "Amanda",    "Brian",     "Dorothy",  "George",    "Melissa",  "Timothy",
    "Deborah",   "Ronald",    "Stephanie", "Edward",   "Rebecca",   "Jason",    "Sharon",
    "Jeffrey",   "Laura",     "Ryan",      "Cynthia",  "Jacob",     "Kathleen", "Gary",
    "Amy",       "Nicholas",  "Angela",    "Eric",     "Shirley",   "Jonathan", "Anna",
    "Stephen",   "Brenda",    "Larry",     "Pamela",   "Justin",    "Emma",     "Scott",
    "Nicole",    "Brandon",   "Helen",     "Benjamin", "Samantha",  "Samuel",   "Katherine",
    "Gregory",   "Christine", "Alexander", "Debra",    "Frank",     "Rachel",   "Patrick",
    "Carolyn",   "Raymond",   "Janet",     "Jack",     "Catherine", "Dennis",   "Maria",
    "Jerry",     "Heather",   "Tyler",     "Diane",    "Aaron",     "Ruth",     "José",
    "Julie",     "Adam",      "Olivia",    "Nathan",   "Joyce",     "Henry",    "Virginia",
    "Douglas",   "Victoria",  "Zachary",   "Kelly",    "Peter",     "Lauren",   "Kyle",
    "Christina", "Ethan",     "Joan",      "Walter",   "Evelyn",    "Noah",     "Judith",
    "Jeremy",    "Megan",     "Zoë",       "Renée",    "André",     "Jürgen",   "Jörg",
    "Chloé",     "Björn",     "Inés",
};
// Five of the ten entries are empty, so about half the rows have no title and begin with a bare
// comma.
const char* const kTitles[] = {"", "", "", "", "", "Mr.", "Ms.", "Mrs.", "Dr.", "Prof."};
// First words of company names, used in four of five rows that have a company; the other fifth
// start with a surname instead.
const char* const kCompanyFirst[] = {
    "Pinecrest",  "Evergreen", "Riverside",  "Summit",   "Lakeside",     "Maple",       "Granite",
    "Harbor",     "Northwind", "Blue Ridge", "Oakwood",  "Silverline",   "Golden Gate", "Redwood",
    "Cedar Park", "Prairie",   "Coastal",    "Heritage", "Keystone",     "Liberty",     "Meridian",
    "Pioneer",    "Sunrise",   "Tri-County", "Valley",   "Westfield",    "Élan",        "Horizon",
    "Metro",      "Capital",   "Allied",     "United",   "First Street", "Main Street", "Bayview",
};
// Trades follow the first word of a company name and also supply the letters of the 1-800 phone
// shape.
const char* const kCompanyTrade[] = {
    "Realty",          "Landscaping",       "Veterinary Clinic",
    "Dental Group",    "Auto Repair",       "Insurance Agency",
    "Bakery",          "Law Offices",       "Consulting",
    "Plumbing",        "Hair Studio",       "Hardware",
    "Pharmacy",        "Printing",          "Roofing",
    "Family Medicine", "Accounting",        "Travel",
    "Florist",         "Electric",          "Construction",
    "Catering",        "Cleaning Services", "Optometry",
    "Fitness Center",
};
// Suffixes carry their own leading space so they append directly; three of ten are empty, leaving
// the name unsuffixed.
const char* const kCompanyForm[] = {
    "", "", "", " Inc.", " LLC", " Co.", " & Sons", " Group", " Ltd.", " of the Tri-County Area"};
const char* const kStreetNames[] = {
    "Oak",      "Maple",   "Cedar",  "Pine",     "Elm",      "Washington",  "Lake",   "Hill",
    "Main",     "Park",    "Walnut", "Sunset",   "Lincoln",  "Jackson",     "Church", "Mill",
    "River",    "Spring",  "Ridge",  "Highland", "Meadow",   "Forest",      "Willow", "Chestnut",
    "Franklin", "Madison", "Center", "Union",    "Broadway", "Calle Mayor", "Birch",  "Dogwood",
};
const char* const kStreetTypes[] = {"St",   "Ave", "Rd",  "Ln", "Dr",
                                    "Blvd", "Ct",  "Way", "Pl", "Ter"};
const char* const kSecondLines[] = {"Apt 4B",  "Suite 210",    "P.O. Box 1234",
                                    "Unit 7",  "Building 3",   "c/o Building Management Office 7th",
                                    "Floor 2", "Rear Entrance"};
// One city: name, state or province code (empty for some), and the prefix that starts the postal
// code.
struct City {
  const char* name;
  const char* state;
  const char* zip;  // first three digits
};
// Picked with PickSkewed, so cities near the front appear most often.
const City kCities[] = {
    {"New York", "NY", "100"},    {"Los Angeles", "CA", "900"}, {"Chicago", "IL", "606"},
    {"Houston", "TX", "770"},     {"Phoenix", "AZ", "850"},     {"Philadelphia", "PA", "191"},
    {"San Antonio", "TX", "782"}, {"San Diego", "CA", "921"},   {"Dallas", "TX", "752"},
    {"San Jose", "CA", "951"},    {"Austin", "TX", "787"},      {"Jacksonville", "FL", "322"},
    {"Columbus", "OH", "432"},    {"Charlotte", "NC", "282"},   {"Indianapolis", "IN", "462"},
    {"Seattle", "WA", "981"},     {"Denver", "CO", "802"},      {"Boston", "MA", "021"},
    {"Nashville", "TN", "372"},   {"Detroit", "MI", "482"},     {"Portland", "OR", "972"},
    {"Memphis", "TN", "381"},     {"Louisville", "KY", "402"},  {"Baltimore", "MD", "212"},
    {"Milwaukee", "WI", "532"},   {"Albuquerque", "NM", "871"}, {"Tucson", "AZ", "857"},
    {"Fresno", "CA", "937"},      {"Sacramento", "CA", "958"},  {"Kansas City", "MO", "641"},
    {"Atlanta", "GA", "303"},     {"Omaha", "NE", "681"},       {"Raleigh", "NC", "276"},
    {"Miami", "FL", "331"},       {"Minneapolis", "MN", "554"}, {"Saint Paul", "MN", "551"},
    {"Tulsa", "OK", "741"},       {"Cleveland", "OH", "441"},   {"Wichita", "KS", "672"},
    {"New Orleans", "LA", "701"}, {"Tampa", "FL", "336"},       {"Pittsburgh", "PA", "152"},
    {"Cincinnati", "OH", "452"},  {"Saint Louis", "MO", "631"}, {"Buffalo", "NY", "142"},
    {"Madison", "WI", "537"},     {"Boise", "ID", "837"},       {"Des Moines", "IA", "503"},
    {"Burlington", "VT", "054"},  {"Portland", "ME", "041"},    {"München", "", "803"},
    {"Zürich", "", "800"},        {"Montréal", "QC", "H2X"},    {"Québec", "QC", "G1R"},
};

// Uniform pick: one draw modulo the array length N, which the template deduces from the array, so
// an entry added to a table is picked with no other change.
template <typename T, size_t N>
const T& Pick(std::mt19937_64& random, const T (&list)[N]) {
  return list[random() % N];
}

// A skewed pick: the front of the list (the common names) comes up far more often.
template <typename T, size_t N>
const T& PickSkewed(std::mt19937_64& random, const T (&list)[N]) {
  // Raising a uniform u in [0, 1) to the power 2.2 pushes values toward zero: with N = 10 and u =
  // 0.5, 0.5^2.2 is about 0.218, giving index 2, and any u below about 0.73 lands in the first
  // half; the clamp below keeps the index inside the array should the product reach N.
  double u = std::uniform_real_distribution<double>(0, 1)(random);
  size_t i = static_cast<size_t>(std::pow(u, 2.2) * N);
  return list[i < N ? i : N - 1];
}

// One generator call per digit, each '0' plus a draw modulo 10; leading zeros are kept, and count
// 0 gives an empty string.
std::string Digits(std::mt19937_64& random, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
  return text;
}

// One draw in four builds a two-part surname from the start and end tables; the rest take a skewed
// pick from kSurnames.
std::string Surname(std::mt19937_64& random) {
  if (random() % 4 == 0) {
    return std::string(Pick(random, kSurnameStarts)) + Pick(random, kSurnameEnds);
  }
  return PickSkewed(random, kSurnames);
}

std::string Phone(std::mt19937_64& random) {
  // Six shapes chosen by one draw modulo 6: ten bare digits, three digits then a dash, space or
  // comma and four more, three then a slash and six more, or a vanity number.
  switch (random() % 6) {
    case 0:
      return Digits(random, 10);
    case 1:
      return Digits(random, 3) + "-" + Digits(random, 4);
    case 2:
      return Digits(random, 3) + " " + Digits(random, 4);
    case 3:
      return Digits(random, 3) + "/" + Digits(random, 6);
    case 4:
      // The comma shape, such as 555,0123, is the case CsvValue has to wrap in double quotes.
      return Digits(random, 3) + "," + Digits(random, 4);
    default:
      // The first four letters of a trade, so "Realty" gives "1-800-Real".
      return "1-800-" + std::string(Pick(random, kCompanyTrade)).substr(0, 4);
  }
}

// Text without commas or double quotes is returned untouched; otherwise it is wrapped in double
// quotes with each inner quote doubled, so a"b becomes "a""b".
std::string CsvValue(const std::string& text) {
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

// Writes n contacts, in random order of names, as a CSV that nubrix reads.
bool WriteMadeUpContactsCsv(const std::string& path, int n, uint64_t seed) {
  // Opens for text writing, truncating any existing file; if it cannot be opened the function
  // returns false having written nothing.
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  // Every value in the file comes from this one generator, seeded by the caller.
  std::mt19937_64 random(seed);
  // Twelve column names, matching the twelve entries of fields below in order.
  std::fputs(
      "Text1,KeyText1,KeyText2,KeyText3,Text2,Text3,Text4,Text5,PostalCode,Phone,Text6,"
      "Flags\n",
      file);
  for (int i = 0; i < n; ++i) {
    std::string company;
    // Seven rows in ten get a company: a first word or, one time in five, a surname, then a trade
    // and a form.
    if (random() % 10 < 7) {
      company = random() % 5 == 0 ? Surname(random) : std::string(Pick(random, kCompanyFirst));
      company += std::string(" ") + Pick(random, kCompanyTrade) + Pick(random, kCompanyForm);
      // Cuts to 40 bytes: "Tri-County Cleaning Services of the Tri-County Area" is 51 long and
      // keeps "Tri-County Cleaning Services of the Tri-".
      if (company.size() > 40) company.resize(40);
    }
    // House number from 1 to 99999, then street name and type, such as "12 Oak St".
    std::string street = std::to_string(1 + random() % 99999) + " " + Pick(random, kStreetNames) +
                         " " + Pick(random, kStreetTypes);
    std::string second = random() % 4 == 0 ? Pick(random, kSecondLines) : "";
    const City& city = PickSkewed(random, kCities);
    // The city's prefix plus two digits, so Chicago's "606" gives "60612"; one row in seven adds a
    // dash and three digits, as in "60612-345".
    std::string postal = std::string(city.zip) + Digits(random, 2);
    if (random() % 7 == 0) postal.append("-").append(Digits(random, 3));
    std::string extension;
    // One row in eight gets an extension of x and one to three digits, such as "x42"; the rest
    // leave the field empty.
    if (random() % 8 == 0)
      extension.append("x").append(Digits(random, 1 + static_cast<int>(random() % 3)));
    // Three of the seven flag strings are empty, so about three rows in seven carry no flags.
    static const char* const kFlags[] = {"", "", "", "YN", "NY", "YYN", "N"};
    // A braced list evaluates its entries left to right, so the draws happen in field order and
    // each field lines up with its header column.
    std::string fields[] = {Pick(random, kTitles),
                            Surname(random),
                            PickSkewed(random, kFirstNames),
                            company,
                            street,
                            second,
                            city.name,
                            city.state,
                            postal,
                            Phone(random),
                            extension,
                            Pick(random, kFlags)};
    std::string line;
    for (const std::string& field : fields) {
      // A comma goes before every field but the first; checking the address and not only
      // line.empty() matters because an empty title leaves line empty when the second field
      // arrives, and that field still needs its comma.
      if (!line.empty() || &field != &fields[0]) line += ',';
      line += CsvValue(field);
    }
    line += '\n';
    std::fputs(line.c_str(), file);
  }
  // Success rests on fclose alone, which also flushes the buffered rows to the file.
  return std::fclose(file) == 0;
}

}  // namespace dorvik::testing
