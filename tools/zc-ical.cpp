// zc-ical: reads one iCalendar document on standard input, splits it into one document per UID and
// writes each back on standard output with the deterministic writer. A document without events is
// written back whole; with --whole the document is never split. Text the reader refuses gives exit
// status 1 and the error on standard error; wrong arguments give exit status 2.

#include <zeltocal_core/model/calendar.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using namespace zeltocal_core;

int run(int argc, char** argv)
{
    bool whole = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--whole") {
            whole = true;
        } else {
            std::cerr << "uso: zc-ical [--whole] < documento.ics\n";
            return 2;
        }
    }
    std::string const text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto calendar = model::parse(text);
    if (calendar.is_error()) {
        std::cerr << calendar.error().to_string() << '\n';
        return 1;
    }
    std::string out;
    if (whole || calendar->events.empty()) {
        out = model::write(calendar.value());
    } else {
        for (auto const& doc : model::split_by_uid(calendar.release_value()))
            out += model::write(doc);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    } catch (...) {
        std::cerr << "error desconocido\n";
        return 1;
    }
}
