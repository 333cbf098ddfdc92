// The repairs against damage of the kinds a crash, a bad disk or a careless copy leaves,
// at random places of a generated store: every repair ends with success over a sound
// store that keeps every record the damage did not reach (each byte for byte), and names
// each record it left out in the log. DORVIK_LONG_DAMAGE=N runs N seeds instead of 2.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/format/data_format.h"
#include "engine/repair/rebuild.h"
#include "engine/repair/reorganise.h"
#include "engine/repair/repair_files.h"
#include "engine/repair/repair_scan.h"
#include "testing/repair_test_fixture.h"

namespace dorvik::repair_test {
namespace {

// The store as generated: its records by number, and for each record its sections.
struct Layout {
  std::map<int, std::string> live;
  std::map<int, std::vector<int32_t>> sections;  // record number -> chain, head first
  std::map<int32_t, int> owner;                  // section -> record number
  std::vector<int32_t> free;                     // the free chain, in order
  int32_t count = 0;                             // sections in the file
};

// A damage: changes the files (data bytes, index bytes) and returns the records it
// reached.
using Damage = std::function<std::set<int>(std::string& data, std::string& index,
                                           const Layout& layout, std::mt19937& random)>;

int32_t Pick(std::mt19937& random, int32_t low, int32_t high) {
  return std::uniform_int_distribution<int32_t>(low, high)(random);
}

void SetLink(std::string& data, int32_t section, int32_t link) {
  PutInt32(reinterpret_cast<uint8_t*>(data.data()) + section * kL + kL - 4, link);
}

// A record of at least `sections` sections, at random.
int ChainedRecord(const Layout& layout, std::mt19937& random, size_t sections = 2) {
  std::vector<int> chained;
  for (const auto& [id, chain] : layout.sections) {
    if (chain.size() >= sections) chained.push_back(id);
  }
  return chained[static_cast<size_t>(Pick(random, 0, static_cast<int32_t>(chained.size()) - 1))];
}

const std::vector<std::pair<std::string, Damage>>& Damages() {
  static const auto* table = new std::vector<std::pair<std::string, Damage>>{
      {"link outside the file",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int id = ChainedRecord(l, r);
         SetLink(data, l.sections.at(id).front(), l.count + Pick(r, 1, 100000));
         return std::set<int>{id};
       }},
      {"link into the free chain",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int id = ChainedRecord(l, r);
         SetLink(data, l.sections.at(id).front(),
                 l.free[static_cast<size_t>(Pick(r, 0, static_cast<int32_t>(l.free.size()) - 1))]);
         return std::set<int>{id};
       }},
      {"link into another record's chain",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int id = ChainedRecord(l, r);
         int other = ChainedRecord(l, r);
         while (other == id) other = ChainedRecord(l, r);
         SetLink(data, l.sections.at(id).front(), l.sections.at(other)[1]);
         // Either of the two may be the one left out.
         return std::set<int>{id, other};
       }},
      {"loop back into its own chain",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int id = ChainedRecord(l, r, 3);
         const std::vector<int32_t>& chain = l.sections.at(id);
         SetLink(data, chain.back(), chain[1]);
         // A last section is not full: make it so, for the loop to be the only fault.
         PutInt16(reinterpret_cast<uint8_t*>(data.data()) + chain.back() * kL + kL - 6,
                  static_cast<int16_t>(kL - 7));
         return std::set<int>{id};
       }},
      {"wrong length word",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int id = ChainedRecord(l, r);
         const std::vector<int32_t>& chain = l.sections.at(id);
         int32_t section =
             chain[static_cast<size_t>(Pick(r, 0, static_cast<int32_t>(chain.size()) - 1))];
         PutInt16(reinterpret_cast<uint8_t*>(data.data()) + section * kL + kL - 6,
                  static_cast<int16_t>(Pick(r, 0, 1) == 0 ? kL : Pick(r, 1, 300)));
         return std::set<int>{id};
       }},
      {"a record's section in the free chain",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int id = ChainedRecord(l, r);
         int32_t section = l.sections.at(id)[1];
         auto* bytes = reinterpret_cast<uint8_t*>(data.data());
         PutInt32(bytes + section * kL, GetInt32(bytes));  // links the old head
         PutInt32(bytes, section);
         PutInt32(bytes + 4, GetInt32(bytes + 4) + 1);
         return std::set<int>{id};
       }},
      {"free chain loops",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         int32_t at =
             l.free[static_cast<size_t>(Pick(r, 1, static_cast<int32_t>(l.free.size()) - 1))];
         PutInt32(reinterpret_cast<uint8_t*>(data.data()) + at * kL, l.free.front());
         return std::set<int>{};
       }},
      {"data header overwritten",
       [](std::string& data, std::string&, const Layout&, std::mt19937& r) {
         for (int i = 0; i < kDataHeaderSize; ++i)
           data[static_cast<size_t>(i)] = static_cast<char>(r());
         return std::set<int>{};
       }},
      {"index header and pages overwritten",
       [](std::string&, std::string& index, const Layout&, std::mt19937& r) {
         size_t at = static_cast<size_t>(Pick(r, 0, static_cast<int32_t>(index.size()) - 600));
         for (size_t i = 0; i < 512; ++i) index[at + i] = static_cast<char>(r());
         for (size_t i = 0; i < 52; ++i) index[i] = static_cast<char>(r());
         return std::set<int>{};
       }},
      {"data file cut",
       [](std::string& data, std::string&, const Layout& l, std::mt19937& r) {
         size_t size = static_cast<size_t>(Pick(r, kL, static_cast<int32_t>(data.size()) - 1));
         data.resize(size);
         std::set<int> reached;
         for (const auto& [id, chain] : l.sections) {
           for (int32_t s : chain) {
             if (static_cast<size_t>(s + 1) * kL > size) reached.insert(id);
           }
         }
         return reached;
       }},
      {"index file cut",
       [](std::string&, std::string& index, const Layout&, std::mt19937& r) {
         index.resize(static_cast<size_t>(Pick(r, 0, static_cast<int32_t>(index.size()) - 1)));
         return std::set<int>{};
       }},
  };
  return *table;
}

class RepairDamageTest : public RepairTest {
 protected:
  // Populates the store and surveys it as made.
  Layout Generate(int count) {
    Layout layout;
    layout.live = Populate(count);
    // Some records deleted at the end, so that the free chain holds sections.
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    EXPECT_TRUE(StoreOk);
    std::vector<std::pair<DataReference, std::string>> found;
    std::string buffer(65535, '\0');
    RewindKey(*store, 1);
    for (;;) {
      DataReference reference = 0;
      std::string key;
      NextKey(*store, 1, reference, key);
      if (!StoreOk) break;
      uint16_t length = 0;
      GetVarRecord(*store, reference, buffer.data(), &length);
      found.emplace_back(reference, buffer.substr(0, length));
    }
    for (size_t i = 0; i < found.size(); i += 40) {
      DeleteWithKeys(*store, found[i].first, found[i].second);
      layout.live.erase(IdOf(found[i].second));
    }
    CloseStore(store);
    StoreFile file;
    AssignStoreFile(file, dir_ / "CUST.DAT");
    OpenFileReadOnly(file, false);
    DataScan scan;
    dorvik::ScanDataFile(file, kL, true, nullptr, nullptr, &scan);
    EXPECT_TRUE(StoreOk);
    EXPECT_TRUE(scan.free_chain_believed);
    layout.count = scan.sections;
    std::string data = ReadWholeFile(dir_ / "CUST.DAT");
    SavedRecordReader reader(file, kL, scan.sections);
    for (int32_t head = 1; head <= scan.sections; ++head) {
      if (!scan.kept[static_cast<size_t>(head)]) continue;
      int id = IdOf(data.substr(static_cast<size_t>(head) * kL, 12));
      EXPECT_TRUE(reader.Chain(head, &layout.sections[id]));
      for (int32_t s : layout.sections[id]) layout.owner[s] = id;
    }
    CloseFile(file);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (int32_t s = GetInt32(bytes); s != -1; s = GetInt32(bytes + s * kL)) {
      layout.free.push_back(s);
    }
    EXPECT_EQ(layout.sections.size(), layout.live.size());
    EXPECT_GE(layout.free.size(), 2u);
    return layout;
  }

  // The records the repaired store holds, each checked against what was written; every
  // record the damage did not reach must be there, and the store must be sound.
  void ExpectRepaired(const Layout& layout, const std::set<int>& reached) {
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
    std::map<int, std::string> held;
    std::string buffer(65535, '\0');
    RewindKey(*store, 1);
    for (;;) {
      DataReference reference = 0;
      std::string key;
      NextKey(*store, 1, reference, key);
      if (!StoreOk) break;
      uint16_t count = 0;
      GetVarRecord(*store, reference, buffer.data(), &count);
      ASSERT_TRUE(StoreOk) << StoreError;
      std::string record = buffer.substr(0, count);
      int id = IdOf(record);
      ASSERT_EQ(layout.live.count(id), 1u) << "record " << id << " was never written";
      if (reached.count(id) == 0) {
        EXPECT_EQ(record, layout.live.at(id)) << "record " << id;
      }
      held[id] = record;
    }
    CloseStore(store);
    for (const auto& [id, record] : layout.live) {
      if (reached.count(id) == 0) {
        EXPECT_EQ(held.count(id), 1u) << "record " << id << " lost";
      }
    }
    EXPECT_EQ(LastRepair.kept, static_cast<int32_t>(held.size()));
    ExpectHolds(held);
  }
};

TEST_F(RepairDamageTest, EveryDamageIsRepairedKeepingWhatItDidNotReach) {
  const char* long_form = std::getenv("DORVIK_LONG_DAMAGE");
  // A setting that is no number is a mistake of whoever set it: std::stoi says so.
  const int seeds = long_form != nullptr ? std::max(1, std::stoi(long_form)) : 2;
  const Layout layout = Generate(2000);
  ASSERT_FALSE(HasFailure());
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  const KeyTable keys = TestKeys();
  for (const auto& [what, damage] : Damages()) {
    for (int seed = 1; seed <= seeds; ++seed) {
      for (bool full : {true, false}) {
        SCOPED_TRACE(what + ", seed " + std::to_string(seed) +
                     (full ? ", rebuild" : ", reorganise"));
        std::mt19937 random(static_cast<unsigned>(seed * 7919 + static_cast<int>(what.size())));
        std::string damaged_data = data;
        std::string damaged_index = index;
        std::set<int> reached = damage(damaged_data, damaged_index, layout, random);
        WriteWholeFile(dir_ / "CUST.DAT", damaged_data);
        WriteWholeFile(dir_ / "CUST.IX", damaged_index);
        std::remove((dir_ / "CUST.MSG").c_str());
        if (full) {
          RebuildStore(name_, kL, 2, keys, TestKey);
        } else {
          ReorganiseStore(name_, kL, 2, keys, TestKey);
        }
        ASSERT_TRUE(StoreOk) << StoreError << ": " << LastRepair.cause;
        EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
        EXPECT_FALSE(NameExists(dir_ / "CUST.IXS"));
        ExpectRepaired(layout, reached);
        // Each record left out has its line in the log.
        const std::string log =
            NameExists(dir_ / "CUST.MSG") ? ReadWholeFile(dir_ / "CUST.MSG") : "";
        size_t lines = 0;
        for (size_t at = log.find("left out: "); at != std::string::npos;
             at = log.find("left out: ", at + 1)) {
          ++lines;
        }
        EXPECT_EQ(lines, static_cast<size_t>(LastRepair.left_out)) << log;
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace dorvik::repair_test
