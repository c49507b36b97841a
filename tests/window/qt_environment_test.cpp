#include <QApplication>

#include <gtest/gtest.h>

TEST(QtEnvironment, OneApplicationForTheProgram) {
  ASSERT_NE(QApplication::instance(), nullptr);
}
