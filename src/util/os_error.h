#pragma once
#include <string>

namespace zelka {

// The system's description of an errno value in the form the stored messages
// use everywhere: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace zelka
