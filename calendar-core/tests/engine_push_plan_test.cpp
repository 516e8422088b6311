// The order a push sends queued rows in, decided from the rows alone.
#include "engine/push_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zeltocal_core::engine::plan_push;
using zeltocal_core::engine::PlannedRow;

// A row written as "<id><op>[<change>]": op "c" a create, "p" another put, "d" a delete; e.g. "3c7" is
// row 3, a create of change 7, and "4d" row 4, a delete of no change.
PlannedRow row(std::string const& code)
{
    size_t at = 0;
    while (at < code.size() && std::isdigit(static_cast<unsigned char>(code[at])))
        ++at;
    PlannedRow out;
    out.entry.id = std::stoll(code.substr(0, at));
    out.entry.calendar_id = "c";
    out.entry.remote_id = "r" + code.substr(0, at);
    out.entry.op = code[at] == 'd' ? "delete" : "put";
    out.creates = code[at] == 'c';
    if (at + 1 < code.size())
        out.entry.change_id = std::stoll(code.substr(at + 1));
    return out;
}

// The plan as groups of row ids, each group written "id id ...".
std::vector<std::string> planned(std::vector<std::string> const& codes)
{
    std::vector<PlannedRow> rows;
    for (auto const& code : codes)
        rows.push_back(row(code));
    std::vector<std::string> out;
    for (auto const& group : plan_push(std::move(rows))) {
        std::string line;
        for (auto const& r : group)
            line += (line.empty() ? "" : " ") + std::to_string(r.entry.id);
        out.push_back(line);
    }
    return out;
}

TEST(PushPlan, OrdersEachChangeSoThatARefusalLeavesEveryEventWhole)
{
    struct Case {
        char const* name;
        std::vector<std::string> rows;
        std::vector<std::string> groups;
    };
    Case const cases[] = {
        { "nothing queued", {}, {} },
        { "rows of no change keep the queue's order, each alone", { "1p", "2d", "3c" }, { "1", "2", "3" } },
        { "a split: the new series before the cut", { "1p7", "2c7" }, { "2 1" } },
        { "a move: the target's create before the source's delete", { "1d7", "2c7" }, { "2 1" } },
        { "a move onto an id the server holds: update, then delete", { "1d7", "2p7" }, { "2 1" } },
        { "a change at the place of its first row, others around it",
            { "1p", "2p7", "3d", "4c7", "5d7", "6c" }, { "1", "4 2 5", "3", "6" } },
        { "two changes interleaved stay apart", { "1p7", "2p8", "3c7", "4c8", "5d8" }, { "3 1", "4 2 5" } },
        { "within a kind the queue's order holds", { "1d7", "2c7", "3p7", "4c7", "5p7", "6d7" },
            { "2 4 3 5 1 6" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(planned(c.rows), c.groups) << c.name;
}

TEST(PushPlan, KeepsEveryRowWhole)
{
    auto first = row("5c9");
    first.entry.etag = "e";
    first.entry.payload = "texto";
    first.entry.attempts = 2;
    auto const groups = plan_push({ row("1p9"), first });
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), 2u);
    EXPECT_EQ(groups[0][0], first);
}

} // namespace
