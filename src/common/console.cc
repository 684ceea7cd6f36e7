/*
 * Both output functions share one helper that writes the text and a newline, then flushes.
 * skip_line reads standard input one character at a time and stores none of it.
 */
#include "common/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qorva::console {
namespace {

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void out(std::string_view text) {
  write_line(stdout, text);
}

void err(std::string_view text) {
  write_line(stderr, text);
}

Status skip_line() {
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == '\n')
      return {};
    // fgetc returns EOF both at end of input and on a read error, so ferror tells the two apart.
    if (c == EOF) {
      if (std::ferror(stdin))
        return fail(std::strerror(errno));
      return {};
    }
  }
}

}  // namespace qorva::console
