// Names of table-driven tests: a row's name with every character that a test name cannot
// hold turned into '_'.
#pragma once

#include <cctype>
#include <string>

namespace kes::test {

inline std::string TestName(std::string name) {
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// For INSTANTIATE_TEST_SUITE_P over rows that carry a `name`.
struct RowName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return TestName(info.param.name);
    }
};

}  // namespace kes::test
