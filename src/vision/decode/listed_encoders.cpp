#include "vision/decode/listed_encoders.h"

#include <sstream>

namespace tavrel::decode {

std::vector<std::string> ListedVideoEncoders(std::string_view listing) {
  std::vector<std::string> out;
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string caps, name;
    if (fields >> caps >> name && caps.size() == 6 && caps[0] == 'V') out.push_back(name);
  }
  return out;
}

}  // namespace tavrel::decode
