#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/put_buffers.h"
#include "standin/tables.h"
#include "tests/faults/dice.h"

namespace vesk::test {

class TestRowSource;

// One thread's use of a table, held against a model of its rows. Workers that share a table have
// keys that interleave, so their rows meet in put buffers, tablets and scans.
//
// An operation returns false when the library has reported a failure, which it may. A wrong result
// fails the test.
class TableWorker {
 public:
  struct Place {
    std::string path;
    bool shared;
  };

  // Somewhere among the keys of all workers.
  static std::string AnyKey(Dice& dice);

  TableWorker(fs::VesClient* client, standin::Tables& tables, TestRowSource& source, Place place,
              int id, Dice& dice);

  bool DoSomething();
  // Closes the table.
  void Finish();
  // For a cluster without faults, in which nothing may fail.
  void ExpectAllReadable();

 private:
  bool Open();
  bool PutSome();
  bool Flush(fs::PutBufferList* buffers);
  bool GetSome();
  bool Scan(const std::string& from, const std::string& to);
  bool Increment();
  bool CheckAndPut();

  void ExpectValue(const std::string& key, const std::string& value, const char* seenBy);
  void ExpectStored(const std::string& key);
  fs::Table& table();
  std::string OwnKey();
  std::string NewValue();

  fs::VesClient* const client_;
  standin::Tables& stored_;
  TestRowSource& source_;
  const Place place_;
  const std::string suffix_;  // Of its keys.
  Dice& dice_;
  fs::InodeRef inode_;

  // What each row may hold, with "" for no row: one value, unless a put has failed since.
  std::map<std::string, std::set<std::string>> rows_;
  int valuesUsed_ = 0;
  int64_t counter_ = 0;
};

}  // namespace vesk::test
