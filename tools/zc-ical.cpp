// zc-ical: reads one iCalendar document on standard input, splits it into one document per UID and
// writes each back on standard output with the deterministic writer. A document without events is
// written back whole; with --whole the document is never split. Text the reader refuses gives exit
// status 1 and the error on standard error; wrong arguments give exit status 2.

#include <zeltocal_tools/tool_main.h>

#include <zeltocal_core/model/calendar.h>

#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace zeltocal_core;

constexpr zeltocal_tools::Tool tool { "zc-ical", "[--whole] < documento.ics" };

int run(int argc, char** argv)
{
    if (auto answered = tool.help_or_version(argc, argv))
        return *answered;
    bool whole = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "--whole")
            whole = true;
        else
            return tool.unexpected(arg);
    }
    size_t input_size = 0;
    auto calendar = zeltocal_tools::read_calendar_from_stdin(tool, &input_size);
    if (!calendar)
        return 1;
    // The written text is about as long as the text read; room for it is taken at once, so that the
    // output is not copied from block to ever larger fresh block as it grows.
    std::string out;
    out.reserve(input_size + input_size / 8 + 4096);
    if (whole || calendar->events.empty()) {
        model::write(*calendar, out);
    } else {
        for (auto const& doc : model::split_by_uid(std::move(*calendar)))
            model::write(doc, out);
    }
    zeltocal_tools::write_and_exit(out, 0, tool.name);
}

} // namespace

int main(int argc, char** argv)
{
    return zeltocal_tools::guarded_main(tool, run, argc, argv);
}
