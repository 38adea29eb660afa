/*
 * Lists thread choices from one upwards; a count below two still yields "1 thread".
 */
#include "gui/model/window_texts.h"

namespace varnock {

std::vector<std::string> ThreadCountItems(int processors) {
  std::vector<std::string> items{"1 thread"};
  for (int n = 2; n <= processors; ++n) items.push_back(std::to_string(n) + " threads");
  return items;
}

}  // namespace varnock
