/*
 * Checks phone normalisation against a table of texts and what the phone field keeps of them. It
 * also checks byte by byte that ConvertedFields writes exactly the mapped fields and flags, reads
 * a damaged length only within its field, and reads a short record as empty.
 */
#include "apps/converter/record_mapping.h"

#include <vector>

#include "gtest/gtest.h"

namespace dorvik {
namespace {

TEST(NormalisePhoneTest, Table) {
  struct Case {
    std::string given, normalised, stored;
  };
  // 1-800-FLOWERS keeps 1800FLOWERS, gets dashes at 6 then 3 (180-0FL-OWERS), and its letters
  // become 180-035-69377, of which the field keeps 12 characters; 123456789 is under 10 long, so
  // only the dash after the third character goes in.
  const std::vector<Case> cases = {
      {"(800) 555-1212", "800-555-1212", "800-555-1212"},
      {"1-800-FLOWERS", "180-035-69377", "180-035-6937"},
      {"555 12,34;", "555-12,34;", "555-12,34;"},
      {"18005551212", "180-055-51212", "180-055-5121"},
      {"8005551212", "800-555-1212", "800-555-1212"},
      {"5551212", "555-1212", "555-1212"},
      {"123456789", "123-456789", "123-456789"},
      {"555121", "555121", "555121"},
      {"", "", ""},
      {"  \t ", "", ""},
      {"() - . /", "", ""},
      {" abc ", "222", "222"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "222-333-44455566677778889999", "222-333-4445"},
      {"pqrs.wxyz", "777-79999", "777-79999"},
      {"\x81\xE1#*+555", "555", "555"},
  };
  ContactRecord record;
  for (const Case& c : cases) {
    EXPECT_EQ(NormalisePhone(c.given), c.normalised) << c.given;
    record.SetText(contact_field::kPhone, NormalisePhone(c.given));
    EXPECT_EQ(record.Text(contact_field::kPhone), c.stored) << c.given;
  }
}

// A source record with a text at offset: length byte, then the characters.
void PutSourceText(std::vector<uint8_t>& source, size_t offset, const std::string& text) {
  source[offset] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), source.begin() + static_cast<long>(offset) + 1);
}

TEST(ConvertedFieldsTest, MapsEveryFieldAndNothingElse) {
  // Any byte that a mapping read by mistake would show up as 'Z' in the contact.
  std::vector<uint8_t> source(251, 0x5A);  // bytes nobody reads are 'Z'
  // source offset, text, contact offset, expected contact text
  struct Row {
    size_t source_offset;
    std::string text;
    size_t contact_offset;
    std::string stored;
  };
  const std::vector<Row> rows = {
      {4, " Acme  Co \x01", 4, "Acme  Co"},
      {20, "smith", 20, "smith"},
      {46, "\t jane", 46, "jane"},
      {72, std::string(40, 'k'), 72, std::string(40, 'k')},
      {113, "12 Main St  ", 113, "12 Main St"},
      {149, "", 149, ""},
      {185, "Springfield", 185, "Springfield"},
      {211, "IL", 211, "IL"},
      {214, " 62704-12", 214, "62704-12"},
      {224, "(217)55501", 225, "217-55501"},
      {235, "x1 ", 238, "x1"},
  };
  for (const Row& r : rows) PutSourceText(source, r.source_offset, r.text);
  for (size_t i = 0; i < 5; ++i) {
    // Only the second byte of each pair lands in the flags, so a shift by one would bring in the
    // letters instead.
    source[241 + 2 * i] = static_cast<uint8_t>('a' + i);  // first bytes of the pairs
    source[242 + 2 * i] = static_cast<uint8_t>('1' + i);  // the bytes copied
  }

  ContactRecord contact;
  ResetContactRecord(contact);
  // The expected record starts from the reset contact and every byte is compared, so a write
  // outside the mapped fields fails the test.
  std::vector<uint8_t> expected(contact.bytes().begin(), contact.bytes().end());
  for (const Row& r : rows) {
    expected[r.contact_offset] = static_cast<uint8_t>(r.stored.size());
    std::copy(r.stored.begin(), r.stored.end(),
              expected.begin() + static_cast<long>(r.contact_offset) + 1);
  }
  for (size_t i = 0; i < 5; ++i) expected[347 + i] = static_cast<uint8_t>('1' + i);

  ConvertedFields(source, contact);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(contact.bytes()[i], expected[i]) << "contact byte " << i;
  }
}

TEST(ConvertedFieldsTest, DamagedSourceLengthsReadOnlyTheirField) {
  std::vector<uint8_t> source(251, ' ');
  std::fill(source.begin() + 5, source.begin() + 20, uint8_t{'a'});
  // Only the 15 'a' characters inside the capacity are read, not the blanks that follow them.
  source[4] = 200;  // a text of capacity 15 claiming 200 characters
  std::fill(source.begin() + 236, source.begin() + 240, uint8_t{'b'});
  source[235] = 255;  // the last text would run past the end of the record
  source[224] = 0;
  ContactRecord contact;
  ResetContactRecord(contact);
  ConvertedFields(source, contact);
  EXPECT_EQ(contact.Text(contact_field::kText1), std::string(15, 'a'));
  EXPECT_EQ(contact.Text(contact_field::kText6), "bbbb");

  // A record cut short reads as empty texts and zero flag bytes.
  ConvertedFields(std::vector<uint8_t>(10, 3), contact);
  // Text1 takes three code-3 characters, which trimming removes, while Text6 and the flags lie
  // past the ten bytes and read as zero.
  EXPECT_EQ(contact.Text(contact_field::kText1), "");
  EXPECT_EQ(contact.Text(contact_field::kText6), "");
  const auto flags = contact.Bytes(contact_field::kFlags);
  EXPECT_EQ(std::vector<uint8_t>(flags.begin(), flags.end()), std::vector<uint8_t>(5, 0));
}

}  // namespace
}  // namespace dorvik
