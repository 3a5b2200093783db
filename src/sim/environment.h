#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace routersim {

// The boot monitor's environment variables, in the order printenv shows them: a variable
// that is set again moves to the end, as in U-Boot.
class Environment {
public:
    using Variables = std::vector<std::pair<std::string, std::string>>;

    // The board's defaults, then the presets.
    Environment(const Board& board, const Variables& presets);

    std::optional<std::string> Get(const std::string& name) const;
    void Set(const std::string& name, const std::string& value);  // an empty value removes it
    const Variables& All() const { return variables; }

private:
    Variables variables;
};

}  // namespace routersim
