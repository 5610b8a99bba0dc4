/*
 * Checks which names ReadFileInRoot accepts below a root folder, how it words its refusals, and
 * where its size limit lies. The fixture builds a small tree with files, a nested folder and
 * symbolic links that lead inside and outside. Each test runs once per parameter value, which
 * SetUp passes to forceWalkingResolverForTest before anything is read, so both lookups must give
 * the same results and the same messages.
 */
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
  // Initialised from tmp, so it has to stay declared after it: members are built in the order of
  // their declaration.
  std::string root = (tmp.path() / "root").string();

  // The switch is not part of the fixture object, so it is turned off again to keep it from
  // reaching later tests in the same process.
  void TearDown() override { forceWalkingResolverForTest(false); }
  void SetUp() override {
    forceWalkingResolverForTest(GetParam());
    tmp.write("outside.yaml", "secret");
    tmp.write("root/gateway.yaml", "ApiVersion: v1Beta\n");
    tmp.write("root/nested/other.yaml", "other");
    // A relative link target counts from the folder that holds the link, so this one leads out of
    // root.
    fs::create_symlink("../outside.yaml", tmp.path() / "root/link-out.yaml");
    // The target lies inside root, but the link is written as an absolute path and is refused for
    // that.
    fs::create_symlink(tmp.path() / "root/gateway.yaml", tmp.path() / "root/link-absolute.yaml");
    fs::create_symlink("nested/other.yaml", tmp.path() / "root/link-in.yaml");
  }
};

TEST_P(ReadFileInRootTest, ReadsNamesThatStayInside) {
  struct Case {
    std::string name, content;
  };
  // A ".." is no reason to refuse a name as long as the path stays inside: nested/../gateway.yaml
  // comes back to root itself.
  const Case cases[] = {
      {"gateway.yaml", "ApiVersion: v1Beta\n"},
      {"nested/other.yaml", "other"},
      {"nested/../gateway.yaml", "ApiVersion: v1Beta\n"},
      {"link-in.yaml", "other"},
  };
  for (const auto& c : cases) {
    FileContent file = ReadFileInRoot(root, c.name);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message;
    EXPECT_EQ(*file, c.content) << c.name;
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
    ASSERT_FALSE(file.ok());
    const std::string& message = file.error().message;
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size()) << "the cause is missing: " << message;
  }
  // The cause is kept as an error code too, so a missing file can be told apart without reading
  // the text.
  EXPECT_EQ(ReadFileInRoot(root, "missing.yaml").error().cause, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(ReadFileInRoot(root, "../outside.yaml").error().message.ends_with(": openat ../outside.yaml: path escapes from parent"));
}

TEST_P(ReadFileInRootTest, AFolderOpensButCannotBeRead) {
  for (std::string name : {"nested", "."}) {
    FileContent file = ReadFileInRoot(root, name);
    // Opening the folder succeeds and the read fails, hence a different wording from the refusals
    // above.
    EXPECT_EQ(file.error().message, "file \"" + name + "\" in \"" + root + "\" can't be read: read " + name + ": Is a directory");
    EXPECT_EQ(file.error().cause, std::errc::is_a_directory);
  }
}

TEST_P(ReadFileInRootTest, MissingFolder) {
  std::string folder = (tmp.path() / "nope").string();
  FileContent file = ReadFileInRoot(folder, "gateway.yaml");
  EXPECT_EQ(file.error().message,
            "config folder \"" + folder + "\" can't be opened: open " + folder + ": No such file or directory");
}

TEST_P(ReadFileInRootTest, SizeLimitIsFourMiB) {
  // Exactly the limit still passes and one byte more does not: 4 * 1024 * 1024 = 4194304.
  tmp.write("root/exact.yaml", std::string(kMaxFileSize, 'a'));
  tmp.write("root/over.yaml", std::string(kMaxFileSize + 1, 'a'));

  FileContent exact = ReadFileInRoot(root, "exact.yaml");
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(exact->size(), 4194304u);

  FileContent over = ReadFileInRoot(root, "over.yaml");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "file \"over.yaml\" in \"" + root + "\" is larger than 4194304 bytes");
}

TEST_P(ReadFileInRootTest, EmptyFileIsEmptyContent) {
  tmp.write("root/empty.yaml", "");
  FileContent file = ReadFileInRoot(root, "empty.yaml");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(*file, "");
}

// The suffix in the test name shows which lookup was in use when a test fails.
INSTANTIATE_TEST_SUITE_P(Resolvers, ReadFileInRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Walking") : std::string("Openat2"); });

}  // namespace
}  // namespace velquor::config
