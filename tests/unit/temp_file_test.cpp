// Anonymous temporary files: where they can be made is found out once a folder.

#include "scoped_env.hpp"
#include "server/io/temp_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using unit_support::TmpDirSetting;

// Whether the folder can hold unnamed files is found out once: a folder that
// refused goes on being passed over when it could now, until $TMPDIR names
// another one.
TEST(TemporaryFolderCheck, OncePerFolder) {
  char fresh[] = "/tmp/hithere-check-XXXXXX";
  ASSERT_NE(::mkdtemp(fresh), nullptr);
  const std::string later = std::string(fresh) + "/later";
  auto opened = [] {
    const http::AnonymousFile f = http::openAnonymousFile();
    if (f.fd >= 0) ::close(f.fd);
    return f.fd < 0     ? std::string("error")
           : f.inMemory ? std::string("memory")
                        : std::string("folder");
  };
  {
    TmpDirSetting setting(later.c_str());
    http::checkTemporaryFolder();
    EXPECT_EQ(opened(), "memory");
    ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
    EXPECT_EQ(opened(), "memory") << "the folder was asked again";
  }
  {
    TmpDirSetting setting(fresh);
    EXPECT_EQ(opened(), "folder");
    http::checkTemporaryFolder();
    EXPECT_EQ(opened(), "folder");
  }
  {
    // Named again after another folder: looked at afresh, and usable now.
    TmpDirSetting setting(later.c_str());
    http::checkTemporaryFolder();
    EXPECT_EQ(opened(), "folder");
  }
  ::rmdir(later.c_str());
  ::rmdir(fresh);
}

} // namespace
