#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace ostrel {

// --help without CLI11's type and check notation: "--tftp-port N" and "(1 to 65535, default
// 69)" after the description, instead of "--tftp-port UINT:INT in [1 - 65535]=69".
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
};

} // namespace ostrel
