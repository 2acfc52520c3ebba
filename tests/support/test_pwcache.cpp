#include "support/pwcache.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <string>

namespace velk {
namespace {

std::string user_oracle(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_oracle(gid_t gid) {
    struct group* gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// An id far above any account on a test machine.
constexpr unsigned UNUSED_ID = 3999999977u;

// Ids 5, 69 and 133 share one slot, as do 0 and 64.
const unsigned lookup_sequence[] = {5, 69, 5, 133, 69, 0, 64, 0, UNUSED_ID, 5};

TEST(Pwcache, UserNamesSurviveSlotCollisions) {
    for (unsigned uid : lookup_sequence) {
        const char* name = user_from_uid(uid, 0);
        ASSERT_NE(name, nullptr) << uid;
        EXPECT_EQ(name, user_oracle(uid)) << "uid " << uid;
    }
}

TEST(Pwcache, GroupNamesSurviveSlotCollisions) {
    for (unsigned gid : lookup_sequence) {
        const char* name = group_from_gid(gid, 0);
        ASSERT_NE(name, nullptr) << gid;
        EXPECT_EQ(name, group_oracle(gid)) << "gid " << gid;
    }
}

// The no-name flag gives null for an id without entry, also after the same
// id was cached as a number by a caller without the flag.
TEST(Pwcache, NoNameFlagGivesNullForUnknownIds) {
    if (getpwuid(UNUSED_ID) != nullptr || getgrgid(UNUSED_ID) != nullptr) GTEST_SKIP() << "id in use";
    EXPECT_EQ(user_from_uid(UNUSED_ID, 1), nullptr);
    EXPECT_STREQ(user_from_uid(UNUSED_ID, 0), "3999999977");
    EXPECT_EQ(user_from_uid(UNUSED_ID, 1), nullptr);
    EXPECT_STREQ(user_from_uid(UNUSED_ID, 0), "3999999977");

    EXPECT_EQ(group_from_gid(UNUSED_ID, 1), nullptr);
    EXPECT_STREQ(group_from_gid(UNUSED_ID, 0), "3999999977");
    EXPECT_EQ(group_from_gid(UNUSED_ID, 1), nullptr);
}

TEST(Pwcache, KnownIdIgnoresTheNoNameFlag) {
    EXPECT_EQ(std::string(user_from_uid(0, 1)), user_oracle(0));
    EXPECT_EQ(std::string(group_from_gid(0, 1)), group_oracle(0));
}

}  // namespace
}  // namespace velk
