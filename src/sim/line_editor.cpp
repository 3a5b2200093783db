#include "sim/line_editor.h"

#include "sim/console.h"

namespace routersim {
namespace {

constexpr std::size_t kLineLimit = 254;  // U-Boot's 256-byte console buffer, less its end
constexpr int kWaitMs = 1000;

}  // namespace

LineEditor::LineEditor(Console& console, TypedDamage damage) : console(console), damage(damage) {}

std::optional<std::string> LineEditor::Read()
{
    std::string line;
    for (;;) {
        const int c = console.Get(kWaitMs);
        if (c < 0)
            continue;
        const bool lfOfCrLf = afterCr && c == '\n';
        afterCr = c == '\r';
        switch (c) {
        case '\r':
        case '\n':
            if (lfOfCrLf)
                break;
            if (const char typed = Taken(static_cast<char>(c), line.size() + 1); typed != c) {
                line += typed; // an Enter the line turned into another byte is a byte of the line
                console.Send(static_cast<std::uint8_t>(typed));
                break;
            }
            console.Print("\n");
            return line;
        case '\0':
            break;
        case 0x03:
            return std::nullopt;
        case 0x08:
        case 0x7F:
            Erase(line, 1);
            break;
        case 0x15:
            Erase(line, line.size());
            break;
        case 0x17: {  // back to and with the first blank erased, as U-Boot's delete loop goes
            std::size_t keep = line.empty() ? 0 : line.size() - 1;
            while (keep > 0 && line[keep] != ' ')
                --keep;
            Erase(line, line.size() - keep);
            break;
        }
        case 0x1B:
            SkipEscapeSequence();
            break;
        default:
            if (line.size() >= kLineLimit) {
                console.Send('\a');
                break;
            }
            const char typed = Taken(c == '\t' ? ' ' : static_cast<char>(c), line.size() + 1);
            line += typed;
            console.Send(static_cast<std::uint8_t>(typed));
        }
    }
}

void LineEditor::Erase(std::string& line, std::size_t count)
{
    for (; count > 0 && !line.empty(); --count) {
        line.pop_back();
        console.Print("\b \b");
    }
}

char LineEditor::Taken(char typed, std::size_t position)
{
    if (damage.at == 0 || position != damage.at || (damage.lines > 0 && damagedLines >= damage.lines))
        return typed;
    ++damagedLines;
    return static_cast<char>(typed ^ 0x01);
}

// ESC [ ... final byte, or ESC O letter, as terminals send for cursor and function keys.
void LineEditor::SkipEscapeSequence()
{
    const int kind = console.Get(50);
    if (kind != '[' && kind != 'O')
        return;
    for (int c = console.Get(50); c >= 0; c = console.Get(50))
        if (kind == 'O' || (c >= 0x40 && c <= 0x7E))
            return;
}

}  // namespace routersim
