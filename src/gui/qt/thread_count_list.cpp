#include "gui/qt/thread_count_list.h"

#include <QComboBox>

QStringList ThreadCountItems(int processors) {
  QStringList items;
  items << "1 thread";
  for (int n = 2; n <= processors; ++n) items << QString::number(n) + " threads";
  return items;
}

void FillThreadCountList(QComboBox* list, int processors) {
  list->clear();
  list->addItems(ThreadCountItems(processors));
  list->setCurrentIndex(processors - 1);
}
