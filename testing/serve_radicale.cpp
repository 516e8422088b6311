// Runs the tests' Radicale for a test written in another language (the window tests): starts it with
// one calendar per argument ("name=Display name"), writes its base address on one line of standard
// output, and stops it when standard input closes. Exits with 1 when Radicale did not come up.

#include "dav_servers.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<zeltocal_test::SeedCalendar> calendars;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        auto const equals = arg.find('=');
        calendars.push_back({ arg.substr(0, equals), equals == std::string::npos ? "" : arg.substr(equals + 1), "" });
    }
    zeltocal_test::Radicale server(calendars);
    if (!server.running()) {
        std::cerr << server.why_not() << '\n';
        return 1;
    }
    std::cout << server.base_url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
