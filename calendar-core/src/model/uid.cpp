#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/event.h>

#include <zeltocal/random.h>

// The UIDs this program makes. They stand apart from the reading and writing of records so that a
// program that only reads and writes documents (the command-line tools) links no random source, and
// with it no cryptography library to load at every start.
namespace zeltocal_core::model {

std::string new_uid() { return new_uid(zeltocal::system_random()); }

std::string new_uid(zeltocal::Random& random) { return zeltocal::uuid_v4(random) + "@zelto.karvonix.com"; }

void give_missing_uids(VCalendar& calendar, zeltocal::Random& random)
{
    for (auto& e : calendar.events) {
        if (e.uid.empty())
            e.uid = new_uid(random);
    }
}

} // namespace zeltocal_core::model
