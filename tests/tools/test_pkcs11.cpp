#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/pkcs11.h"

namespace velk {
namespace {

// PKCS#11 text fields are blank-padded to a fixed width; the last byte is
// given up for the terminator and the first one is never cleared.
TEST(Pkcs11, TrimPaddedField) {
    struct Case {
        const char* field;
        const char* trimmed;
    };
    const Case cases[] = {
        {"label   ", "label"}, {"label  x", "label"},  // the last character goes, then the blanks before it
        {"        ", " "},     {"a b     ", "a b"},   {"abcdefgh", "abcdefg"},
    };
    for (const Case& c : cases) {
        unsigned char field[8];
        memcpy(field, c.field, sizeof(field));
        trim_padded_field(field, sizeof(field));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), c.trimmed) << c.field;
    }
    unsigned char label[32];
    memset(label, 'L', sizeof(label));
    trim_padded_field(label, sizeof(label));
    EXPECT_EQ(strlen(reinterpret_cast<char*>(label)), 31u);
}

}  // namespace
}  // namespace velk
