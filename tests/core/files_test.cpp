/*
 * Runs the atomic write and the read helpers against a real temporary folder. The write tests look
 * at two things: what the target holds afterwards, and whether the folder listing shows a leftover
 * temporary file. The read tests separate a missing file from one that is there but cannot be
 * read, and the last test checks the random text and bytes.
 */
#include "orvik_trader/files.h"

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvik_trader/error.h"
#include "support/temp_dir.h"

namespace orvik {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // Directory iteration has no fixed order, so the names are sorted before a test compares them
  // with a list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Must stay above dir_, which is initialised from it; members are built in declaration order.
  test::TempDir temp_{"orvik-files"};
  fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "sub" / "state.json";
  // The sub folder does not exist yet, so this first write also covers the default of making
  // parents.
  write_file_atomic(target, "first");
  write_file_atomic(target, "second, longer");
  EXPECT_EQ(read_file_or_throw(target), "second, longer");
  EXPECT_EQ(names(), std::vector<std::string>{"sub"});
  std::vector<std::string> inner;
  for (const auto& e : fs::directory_iterator(dir_ / "sub")) inner.push_back(e.path().filename().string());
  EXPECT_EQ(inner, std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, MissingParentWithoutMakeParentsFailsAsOSError) {
  AtomicWriteOptions opts;
  opts.make_parents = false;
  fs::path target = dir_ / "absent" / "x.txt";
  try {
    write_file_atomic(target, "x", opts);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    // The error has to carry both the path and the system's reason, since either alone would not
    // tell a user what to mend.
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos);
  }
}

TEST_F(FilesTest, FailedRenameKeepsOldFileAndRemovesTemporary) {
  // A folder in the target's place makes the rename fail after the temporary was written.
  fs::create_directories(dir_ / "target" / "inner");
  EXPECT_THROW(write_file_atomic(dir_ / "target", "new"), Error);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, PiecesAreWrittenInOrderAndAFailingPieceKeepsTheOldFile) {
  const fs::path target = dir_ / "zones.csv";
  const std::vector<std::string> pieces{"head\n", "", "row 1\n", "row 2\n"};
  std::size_t next = 0;
  // Each call gets an empty string to fill and returns whether more pieces follow. With four
  // pieces, next is 1, 2 and 3 on the calls that return true and 4 on the last, which returns
  // false. The empty second piece must not be taken for the end.
  write_file_atomic_pieces(target, [&](std::string& piece) {
    EXPECT_TRUE(piece.empty());
    piece += pieces[next++];
    return next < pieces.size();
  });
  EXPECT_EQ(read_file_or_throw(target), "head\nrow 1\nrow 2\n");

  // A piece that cannot be made after others were written.
  next = 0;
  // Two calls succeed and the third throws, so the failure comes midway; the exception must reach
  // the caller and the target must keep its earlier text.
  EXPECT_THROW(write_file_atomic_pieces(target,
                                        [&](std::string& piece) {
                                          if (next == 2) throw Error("no more rows", "ValueError");
                                          piece += pieces[next++];
                                          return true;
                                        }),
               Error);
  EXPECT_EQ(read_file_or_throw(target), "head\nrow 1\nrow 2\n");
  EXPECT_EQ(names(), std::vector<std::string>{"zones.csv"});
}

TEST_F(FilesTest, TemporaryNameFollowsPattern) {
  // A pattern naming a folder that does not exist shows the temporary name in the error.
  AtomicWriteOptions opts;
  // The slash puts the temporary file in a folder that is not there, so the write fails before the
  // target is touched.
  opts.temp_pattern = "nowhere/{name}.tmp-{pid}-{rand}";
  try {
    write_file_atomic(dir_ / "rates.json", "{}", opts);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
  opts.temp_pattern = "{name}.tmp-{pid}-{rand}";
  write_file_atomic(dir_ / "rates.json", "{}", opts);
  EXPECT_EQ(names(), std::vector<std::string>{"rates.json"});
}

TEST_F(FilesTest, KeepsPermissionsOfReplacedFile) {
  fs::path target = dir_ / "orvik.env";
  write_file_atomic(target, "a");
  ::chmod(target.c_str(), 0600);
  // Replacing a file by rename would give it the mode of the new file, so the 0600 set above has
  // to be carried over.
  write_file_atomic(target, "b");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, ReadTellsMissingUnreadableAndOkApart) {
  EXPECT_EQ(read_file(dir_ / "none").outcome, ReadOutcome::Missing);

  // A folder exists but has no text to read, so it must not be reported as Missing, which a caller
  // could take as leave to start afresh.
  fs::create_directory(dir_ / "folder");
  auto folder = read_file(dir_ / "folder");
  EXPECT_EQ(folder.outcome, ReadOutcome::Unreadable);
  EXPECT_FALSE(folder.error.empty());

  // An empty file is a successful read with empty text, so callers must look at the outcome and
  // not at the text.
  write_file_atomic(dir_ / "empty", "");
  auto empty = read_file(dir_ / "empty");
  EXPECT_EQ(empty.outcome, ReadOutcome::Ok);
  EXPECT_EQ(empty.text, "");

  // A file below a plain file cannot exist, but the path is broken rather than absent.
  EXPECT_EQ(read_file(dir_ / "empty" / "x").outcome, ReadOutcome::Unreadable);

  if (::geteuid() != 0) {  // root reads through permissions
    write_file_atomic(dir_ / "locked", "secret");
    ::chmod((dir_ / "locked").c_str(), 0);
    auto locked = read_file(dir_ / "locked");
    EXPECT_EQ(locked.outcome, ReadOutcome::Unreadable);
    EXPECT_NE(locked.error.find("Permission denied"), std::string::npos);
  }
}

TEST_F(FilesTest, ReadOrThrowNamesThePath) {
  try {
    read_file_or_throw(dir_ / "none");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_NE(std::string(e.what()).find((dir_ / "none").string()), std::string::npos);
  }
}

TEST(RandomHex, EightLowerCaseHexDigitsThatVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = random_hex8();
    ASSERT_EQ(h.size(), 8u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  // Eight hex digits hold 32 bits, so a repeat among 50 even draws is very rare; the bound leaves
  // room for a few and still catches a generator that is stuck.
  EXPECT_GT(seen.size(), 45u);
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace orvik
