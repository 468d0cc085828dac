#pragma once
// A Content-Type value read as HTTP reads it: of a list (what a proxy makes
// of two fields) the first member counts; the type and subtype are matched
// in any case, and blanks or tabs may stand before the parameters.

#include <string>
#include <vector>

namespace mediaType {

// The members of a comma list, each without the blanks and tabs around it;
// a comma inside a quoted parameter value separates nothing.
std::vector<std::string> members(const std::string& value);
std::string firstMember(const std::string& value);

// "type/subtype" of one member in lower case, without its parameters;
// empty when it is not a token, a slash and a token.
std::string essence(const std::string& member);

}  // namespace mediaType
