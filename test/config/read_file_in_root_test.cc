#include "config/read_file_in_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "temp_dir.h"

namespace velquor::config {
namespace {

namespace fs = std::filesystem;

// Every case runs with the kernel's confined lookup and with the walking resolver used
// where that lookup is missing.
class ReadFileInRootTest : public ::testing::TestWithParam<bool> {
 protected:
  // <tmp>/root is the confinement root; <tmp>/outside.yaml lies next to it.
  testing::TempDir tmp;
  std::string root = (tmp.path() / "root").string();

  void TearDown() override { forceWalkingResolverForTest(false); }
  void SetUp() override {
    forceWalkingResolverForTest(GetParam());
    tmp.write("outside.yaml", "secret");
    tmp.write("root/gateway.yaml", "ApiVersion: v1Beta\n");
    tmp.write("root/nested/other.yaml", "other");
    fs::create_symlink("../outside.yaml", tmp.path() / "root/link-out.yaml");
    fs::create_symlink(tmp.path() / "root/gateway.yaml", tmp.path() / "root/link-absolute.yaml");
    fs::create_symlink("nested/other.yaml", tmp.path() / "root/link-in.yaml");
  }
};

TEST_P(ReadFileInRootTest, ReadsNamesThatStayInside) {
  struct Case {
    std::string name, content;
  };
  const Case cases[] = {
      {"gateway.yaml", "ApiVersion: v1Beta\n"},
      {"nested/other.yaml", "other"},
      {"nested/../gateway.yaml", "ApiVersion: v1Beta\n"},
      {"link-in.yaml", "other"},
  };
  for (const auto& c : cases) {
    FileContent file = ReadFileInRoot(root, c.name);
    EXPECT_TRUE(file.ok()) << c.name << ": " << file.error;
    EXPECT_EQ(file.bytes, c.content) << c.name;
  }
}

TEST_P(ReadFileInRootTest, RefusesNamesThatLeaveTheFolderOrDoNotExist) {
  const std::string names[] = {
      "../outside.yaml",
      "nested/../../outside.yaml",
      (tmp.path() / "outside.yaml").string(),
      (tmp.path() / "root/gateway.yaml").string(),  // absolute, even when it points inside
      "link-out.yaml",
      "link-absolute.yaml",
      "missing.yaml",
      "",
  };
  for (const auto& name : names) {
    FileContent file = ReadFileInRoot(root, name);
    const std::string prefix =
        "file \"" + name + "\" can't be read from \"" + root + "\" (only files inside this folder are allowed): ";
    EXPECT_TRUE(file.error.starts_with(prefix)) << file.error;
    EXPECT_GT(file.error.size(), prefix.size()) << "the cause is missing: " << file.error;
    EXPECT_TRUE(file.bytes.empty());
  }
  EXPECT_EQ(ReadFileInRoot(root, "missing.yaml").cause, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(ReadFileInRoot(root, "../outside.yaml").error.ends_with(": openat ../outside.yaml: path escapes from parent"));
}

TEST_P(ReadFileInRootTest, AFolderOpensButCannotBeRead) {
  for (std::string name : {"nested", "."}) {
    FileContent file = ReadFileInRoot(root, name);
    EXPECT_EQ(file.error, "file \"" + name + "\" in \"" + root + "\" can't be read: read " + name + ": Is a directory");
    EXPECT_EQ(file.cause, std::errc::is_a_directory);
  }
}

TEST_P(ReadFileInRootTest, MissingFolder) {
  std::string folder = (tmp.path() / "nope").string();
  FileContent file = ReadFileInRoot(folder, "gateway.yaml");
  EXPECT_EQ(file.error,
            "config folder \"" + folder + "\" can't be opened: open " + folder + ": No such file or directory");
}

TEST_P(ReadFileInRootTest, SizeLimitIsFourMiB) {
  tmp.write("root/exact.yaml", std::string(kMaxFileSize, 'a'));
  tmp.write("root/over.yaml", std::string(kMaxFileSize + 1, 'a'));

  FileContent exact = ReadFileInRoot(root, "exact.yaml");
  EXPECT_TRUE(exact.ok()) << exact.error;
  EXPECT_EQ(exact.bytes.size(), 4194304u);

  FileContent over = ReadFileInRoot(root, "over.yaml");
  EXPECT_EQ(over.error, "file \"over.yaml\" in \"" + root + "\" is larger than 4194304 bytes");
  EXPECT_TRUE(over.bytes.empty());
}

TEST_P(ReadFileInRootTest, EmptyFileIsEmptyContent) {
  tmp.write("root/empty.yaml", "");
  FileContent file = ReadFileInRoot(root, "empty.yaml");
  EXPECT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(file.bytes, "");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ReadFileInRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Walking") : std::string("Openat2"); });

}  // namespace
}  // namespace velquor::config
