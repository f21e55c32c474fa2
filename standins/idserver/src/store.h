// The person store: one row per enrolled person (ID, finger numbers, template
// kind, left and right templates with their minutia counts) in an SQLite file,
// so nothing is lost when the server stops. Every statement is parameterised.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "template_kind.h"

struct sqlite3;

namespace idserver {

struct Person {
  std::string id;
  int leftFinger = 0;
  int rightFinger = 0;
  Template left;
  Template right;
};

// A store that cannot be read or written: the server answers "-0".
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // Opens (creating when missing) the database file; throws StoreError.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<Person> Find(const std::string& id);
  std::vector<Person> All();
  // False when the ID is taken.
  bool Insert(const Person& person);
  // False when the ID is not there.
  bool Update(const Person& person);
  bool Remove(const std::string& id);
  enum class RenameResult { Done, OldMissing, NewExists };
  RenameResult Rename(const std::string& oldId, const std::string& newId);
  // Many persons in one transaction (benchmarks and imports); false on a taken ID.
  bool InsertAll(const std::vector<Person>& persons);

 private:
  void Exec(const char* sql);
  sqlite3* db_ = nullptr;
};

}  // namespace idserver
