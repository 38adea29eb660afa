// Texts that more than one window shows.
#pragma once

#include <string>
#include <vector>

namespace varnock {

// The thread-count lists of the main window and the raycaster window: "1
// thread", "2 threads", ... up to `processors` threads; the last (all of
// them) is the one selected at start.
std::vector<std::string> ThreadCountItems(int processors);

}  // namespace varnock
