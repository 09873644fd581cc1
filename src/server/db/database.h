// The store over one SQLite file, shared by all request threads.
#pragma once

namespace floe {

class Database {
 public:
  ~Database() = default;
};

}  // namespace floe
