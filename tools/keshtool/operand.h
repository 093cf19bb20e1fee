// The key or the content that get, set and remove are given: an argument
// (text with the escapes of text_format.h), or the bytes of a file as they
// are ("-": standard input). With the NUL switch one NUL byte is added at
// the end, as the testers store every typed key and content.
#ifndef KESH_TOOLS_KESHTOOL_OPERAND_H
#define KESH_TOOLS_KESHTOOL_OPERAND_H

#include <string>
#include <string_view>

namespace keshtool {

struct Operand {
  enum class From { kArgument, kFile };
  From from = From::kArgument;
  std::string text;  // the argument, or the name of the file
};

// What an operand is, for messages.
enum class Part { kKey, kContent };

// The bytes op stands for. False after saying why on standard error, with
// *status the exit status: kExitUnusable for a bad escape or a file that
// cannot be read, kExitFailed for bytes longer than a database holds.
bool ReadOperand(const Operand &op, Part part, bool nul, std::string *out, int *status);

// bytes as the switch shows them: without the one NUL at their end, when
// nul is set and they have it.
std::string_view WithoutNul(std::string_view bytes, bool nul);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_OPERAND_H
