/*
 * Turns transfer counts into a percentage text and a whole bar position held to 0 to 100; a zero
 * total gives empty text and 0.
 */
#include <cstdio>

#include "transfer/FileTransferProgressDlg.h"

std::string ProgressPercentText(uint64_t done, uint64_t total) {
    if (total == 0) return {};
    char text[16];
    snprintf(text, sizeof text, "%3.1f %%", double(done) * 100.0 / double(total));
    return text;
}

int32_t ProgressBarPosition(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    const double percent = double(done) * 100.0 / double(total);
    return percent < 0 ? 0 : percent > 100 ? 100 : int32_t(percent);
}
