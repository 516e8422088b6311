#pragma once

#include <zeltocal_core/store.h>

#include <vector>

// The order in which one push sends an account's queued rows, decided from the rows alone.
namespace zeltocal_core::engine {

// One queued row as the planner sees it.
struct PlannedRow {
    store::OutboxEntry entry;
    // A put of an object the server holds nothing of yet under its id (a create).
    bool creates = false;

    bool operator==(PlannedRow const&) const = default;
};

// The rows as groups in sending order. A row of no change is a group of its own at its place in the
// queue. The rows of one change (a split, a move: its rows share a change id) form one group at the
// place of the change's first row, ordered so that a refusal of any of them leaves every event whole:
// the objects the change makes first, then those it changes, then those it deletes; within each kind
// the queue's order holds. A split thus sends its new series before the cut of the old one, and a
// move deletes its source only after the target took the event.
std::vector<std::vector<PlannedRow>> plan_push(std::vector<PlannedRow> rows);

} // namespace zeltocal_core::engine
