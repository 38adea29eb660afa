/*
 * Maps point names to callables and answers, when a point is asked, whether its callable fires.
 * Arming and lookup share a mutex, and an atomic copy of the map's size lets a program with
 * nothing armed skip it. A lookup calls a copy of the hook, so the count of firings left lives in
 * storage shared by the copies.
 */
#include "core/test_hooks.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/engine_state.h"
#include "core/job_control.h"
#include "platform/system.h"
#include "platform/text_format.h"

namespace varnock {
namespace {

struct TestHookState {
  static constexpr StateLayer kLayer = StateLayer::kCore;
  std::mutex mutex;  // guards hooks
  std::map<std::string, TestHook, std::less<>> hooks;
  std::atomic<int> armed{0};  // hooks.size(), read without the lock

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    hooks.clear();
    armed.store(0, std::memory_order_relaxed);
  }
};

TestHookState& State() {
  static TestHookState& state = EngineRecord<TestHookState>();
  return state;
}

// A count of firings left, shared by the copies of one hook; -1 never runs out.
class Firings {
 public:
  explicit Firings(int times) : left_(std::make_shared<std::atomic<int>>(times)) {}
  bool Take() const {
    int left = left_->load();
    while (left != 0) {
      if (left < 0) return true;
      // On failure the exchange reloads left, so the loop goes on with the fresh count: with 1
      // left and two threads asking, one gets true and the other sees 0 and gets false.
      if (left_->compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<std::atomic<int>> left_;
};

// "name:N" -> N: 0, or 1 when text is not name followed by ':' and an integer.
int ParseIndexed(std::string_view text, std::string_view name, int* index) {
  // The size test demands a character after the colon: "fire-at:" has 8, which is not more than 7
  // + 1, so it is refused before ParseInt.
  if (text.size() <= name.size() + 1 || text.substr(0, name.size()) != name ||
      text[name.size()] != ':') {
    return 1;
  }
  return ParseInt(std::string(text.substr(name.size() + 1)), index);
}

int ParseHook(std::string_view text, TestHook* hook) {
  int index = 0;
  if (text == "fire") {
    *hook = Fire();
  } else if (text == "fire-always") {
    *hook = Fire(-1);
  } else if (ParseIndexed(text, "fire-at", &index) == 0) {
    *hook = FireAt(index);
  } else if (ParseIndexed(text, "fire-from", &index) == 0) {
    *hook = FireFrom(index);
  } else if (text == "hold-until-stop") {
    *hook = HoldUntilStop(60000);
  } else {
    return 1;
  }
  return 0;
}

}  // namespace

void SetTestHook(std::string_view point, TestHook hook) {
  TestHookState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (hook) {
    state.hooks.insert_or_assign(std::string(point), std::move(hook));
  } else if (auto found = state.hooks.find(point); found != state.hooks.end()) {
    state.hooks.erase(found);
  }
  state.armed.store(static_cast<int>(state.hooks.size()), std::memory_order_relaxed);
}

bool TestHookFires(std::string_view point, int index) {
  TestHookState& state = State();
  // Relaxed is enough because the hooks themselves are read under the mutex; a point asked while
  // another thread is arming may still see 0.
  if (state.armed.load(std::memory_order_relaxed) == 0) return false;
  TestHook hook;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.hooks.find(point);
    if (found == state.hooks.end()) return false;
    // Calling a copy after the lock is released keeps a long wait, as in HoldUntilStop, from
    // blocking SetTestHook, and keeps the callable alive if it is replaced meanwhile.
    hook = found->second;
  }
  return hook(index);
}

TestHook Fire(int times) {
  return [firings = Firings(times)](int) { return firings.Take(); };
}

TestHook FireAt(int index, int times) {
  // The index is compared first, so other indexes use up no firing: FireAt(2) asked with 0, 1, 2,
  // 2 fires at the first 2 only.
  return [index, firings = Firings(times)](int at) { return at == index && firings.Take(); };
}

TestHook FireFrom(int index) {
  return [index](int at) { return at >= index; };
}

TestHook HoldUntilStop(int max_ms) {
  return [max_ms](int) {
    for (int waited_ms = 0; waited_ms < max_ms && StopRequested() == 0; ++waited_ms) SleepMs(1);
    return false;
  };
}

int ArmTestHooksFromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return 0;
  std::vector<std::pair<std::string, TestHook>> armed;
  std::string_view rest(value);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t equals = item.find('=');
    TestHook hook;
    if (equals == 0 || equals == std::string_view::npos ||
        ParseHook(item.substr(equals + 1), &hook) != 0) {
      return 1;
    }
    armed.emplace_back(std::string(item.substr(0, equals)), std::move(hook));
  }
  // Arming waits until the whole text has parsed, so a bad last item leaves the earlier ones
  // unarmed too.
  for (auto& [point, hook] : armed) SetTestHook(point, std::move(hook));
  return 0;
}

}  // namespace varnock
