/*
 * Groups queue positions by change id, sorts each group by kind, and only then moves the rows out.
 */
#include "engine/push_plan.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace zeltocal_core::engine {

namespace {

// Creates, then other puts, then deletions.
int kind_rank(PlannedRow const& row)
{
    // Tested first, so a deletion ranks last whatever its creates flag says.
    if (row.entry.op == "delete")
        return 2;
    return row.creates ? 0 : 1;
}

} // namespace

std::vector<std::vector<PlannedRow>> plan_push(std::vector<PlannedRow> rows)
{
    std::map<int64_t, size_t> group_of; // change id -> its group
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto const& change = rows[i].entry.change_id;
        if (!change) {
            groups.push_back({ i });
            continue;
        }
        // An id already present keeps its group: change ids 7, none, 7 give the groups {0, 2} and
        // {1}.
        auto [at, added] = group_of.emplace(*change, groups.size());
        if (added)
            groups.emplace_back();
        groups[at->second].push_back(i);
    }
    std::vector<std::vector<PlannedRow>> out;
    out.reserve(groups.size());
    for (auto& members : groups) {
        std::stable_sort(members.begin(), members.end(),
            [&](size_t a, size_t b) { return kind_rank(rows[a]) < kind_rank(rows[b]); });
        std::vector<PlannedRow> group;
        group.reserve(members.size());
        // Moving waits until the sort is done, because kind_rank reads the rows; each index sits
        // in one group, so no row is moved twice.
        for (size_t i : members)
            group.push_back(std::move(rows[i]));
        out.push_back(std::move(group));
    }
    return out;
}

} // namespace zeltocal_core::engine
