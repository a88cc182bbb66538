#include "progress_view.h"

#include <unistd.h>

#include <string>

namespace sim {

const char* StageName(char stage) {
    switch (stage) {
        case 'A':
            return "analysis";
        case 'P':
            return "boot partition";
        case 'C':
            return "copying payload";
        case 'R':
            return "done, reboot";
        case 'S':
            return "done";
        default:
            return "?";
    }
}

ProgressView::ProgressView(FILE* out) : out_(out), terminal_(isatty(fileno(out)) == 1) {}

void ProgressView::Show(const ProgressRecord& record) {
    if (!terminal_) {
        if (record.value < 0) {
            std::fprintf(out_, "  %c:%d %s FAILED with code %d\n", record.stage, record.value,
                         StageName(record.stage), -record.value);
        } else {
            std::fprintf(out_, "  %c:%d %s\n", record.stage, record.value, StageName(record.stage));
        }
        std::fflush(out_);
        return;
    }
    if (record.stage != stage_ && stage_ != 0) {
        std::fprintf(out_, "\n");
    }
    stage_ = record.stage;
    if (record.value < 0) {
        std::fprintf(out_, "\r  %c %-16s FAILED with code %d", record.stage,
                     StageName(record.stage), -record.value);
    } else {
        const int filled = record.value / 5;
        std::fprintf(out_, "\r  %c %-16s [%-20s] %3d%%", record.stage, StageName(record.stage),
                     std::string(static_cast<size_t>(filled), '#').c_str(), record.value);
    }
    std::fflush(out_);
}

void ProgressView::End() {
    if (terminal_ && stage_ != 0) {
        std::fprintf(out_, "\n");
    }
    stage_ = 0;
}

}  // namespace sim
