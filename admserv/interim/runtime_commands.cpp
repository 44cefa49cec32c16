// The registry of runtime commands: functions the server runs in its own
// process at start and for command requests.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "admserv/admserv.h"
#include "platform/servercore/ereport.h"

namespace {
// Maps each command name to a function and its data pointer, under one lock. The init call must
// come first: until then registering and running both return 0.
std::mutex g_lock;
std::map<std::string, std::pair<RuntimeCommandFn, void*>>* g_commands = nullptr;
}  // namespace

int admin40_runtime_command_init() {
  std::lock_guard<std::mutex> g(g_lock);
  g_commands = new std::map<std::string, std::pair<RuntimeCommandFn, void*>>;
  return 1;
}

int admin40_register_runtime_command(const char* name, RuntimeCommandFn fn, void* data) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_commands || !name) return 0;
  // The first registration of a name stays in force.
  if (g_commands->count(name)) {
    ereport(DEGREE_FAILURE, "admin40_register_runtime_command(): attempt to register duplicate command (%s)\n", name);
    return 0;
  }
  (*g_commands)[name] = {fn, data};
  return 1;
}

int admin40_runtime_command_exec(const char* name, const char* query, Request* rq) {
  RuntimeCommandFn fn = nullptr;
  void* data = nullptr;
  {
    // The lock covers only the look-up, so a running command may itself register or run another
    // without deadlock.
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_commands || !name) return 0;
    auto it = g_commands->find(name);
    if (it == g_commands->end()) return 0;
    fn = it->second.first;
    data = it->second.second;
  }
  // An unknown name and a failed command both give 0.
  return fn && fn(name, query, data, rq) ? 1 : 0;
}
