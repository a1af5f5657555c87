/*
 * Compares Java's lookups of users and groups, and its change of user, with what the system's own
 * database says.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tests/java/harness/jvm.h"

namespace vesk::test {
namespace {

TEST(JavaUsers, AreLookedUpByNameAndByIdAndFailuresAreThrown) {
  // A copy, as later lookups may reuse the static entry. Only its numbers are used, since its
  // pointers still lead there.
  const passwd user = *getpwnam("nobody");
  const std::string groupName = getgrgid(user.pw_gid)->gr_name;
  EXPECT_TRUE(
      RunJava("UserGroupCases.lookups", {.arguments = {"nobody", std::to_string(user.pw_uid),
                                                       groupName, std::to_string(user.pw_gid)}}));
}

TEST(JavaUsers, OnlyRootChangesTheUserAndThenForEveryThread) {
  const passwd* user = getpwuid(getuid());
  // A process whose uid has no entry goes by its number.
  const std::string name = user ? user->pw_name : std::to_string(getuid());
  EXPECT_TRUE(RunJava("UserGroupCases.changesTheUser", {.arguments = {name}}));
}

}  // namespace
}  // namespace vesk::test
