#pragma once

#include <stdexcept>

namespace patch_app {

// Why the maker stopped without writing a distribution; the text is meant for the author.
class PatchMakerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace patch_app
