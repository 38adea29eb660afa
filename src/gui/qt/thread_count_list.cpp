/*
 * Turns a processor count into list captions; entry i stands for i + 1 threads, so index
 * processors - 1 selects them all.
 */
#include "gui/qt/thread_count_list.h"

#include <QComboBox>

#include "gui/model/window_texts.h"

QStringList ThreadCountItems(int processors) {
  QStringList items;
  for (const std::string& item : varnock::ThreadCountItems(processors)) {
    items << QString::fromStdString(item);
  }
  return items;
}

void FillThreadCountList(QComboBox* list, int processors) {
  list->clear();
  list->addItems(ThreadCountItems(processors));
  list->setCurrentIndex(processors - 1);
}
