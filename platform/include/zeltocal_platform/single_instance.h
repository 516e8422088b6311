#pragma once

#include <zeltocal/error.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One running instance of a program per user. The first start of a program identifier listens on a
// socket of this user's private socket folder; a later start sends it its argument list and working
// folder and then ends. Which start is first is decided by the listener's exclusive lock, so two
// starts at the same moment cannot both win. Only processes of this user are heard or spoken to.
namespace zeltocal_platform {

struct HandOver {
    std::vector<std::string> args;
    std::string working_folder;
    bool operator==(HandOver const&) const = default;
};

// The longest hand-over line, line feed included.
inline constexpr size_t MAX_HAND_OVER_BYTES = 1'048'576;

// The one-line wire form: "zcsi1", the working folder and each argument as lower-case hexadecimal,
// separated by single spaces, ending in a line feed. Nothing when the result would exceed
// MAX_HAND_OVER_BYTES.
std::optional<std::string> encode_hand_over(HandOver const& hand_over);
// Reads a line of that form (its line feed included); nothing for anything else.
std::optional<HandOver> decode_hand_over(std::string_view line);

// Called on the listening thread with every hand-over received.
using HandOverHandler = std::function<void(HandOver hand_over)>;

struct SingleInstanceOptions {
    // The whole hand-over of a later start: reaching the first (retrying while it is starting or
    // busy), writing, and its acknowledgement. The first allows a sender as long to send its line.
    std::chrono::milliseconds timeout { 5'000 };
    // The user a peer must run as; this process's user when unset.
    std::optional<uint32_t> peer_uid;
};

class SingleInstance {
public:
    // Either becomes the first instance of `identifier` (letters, digits, '.', '-' and '_' only) and
    // answers the guard that keeps listening, or hands `mine` over to the running first instance and
    // answers nothing. An error when the socket folder is not private, when the first instance cannot
    // be reached or does not acknowledge within the time limit, or runs as another user.
    static zeltocal::Result<std::optional<SingleInstance>> claim(std::string_view identifier, HandOver const& mine,
        HandOverHandler handler, SingleInstanceOptions options = {});

    SingleInstance(SingleInstance&&) noexcept;
    SingleInstance& operator=(SingleInstance&&) noexcept;
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;
    // Stops listening and waits for the listening thread.
    ~SingleInstance();

    std::filesystem::path const& socket_path() const;

    struct State;

private:
    explicit SingleInstance(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The socket of the identifier for this user: "<identifier>-<uid>" in the user's socket folder.
std::filesystem::path single_instance_socket_path(std::string_view identifier);

} // namespace zeltocal_platform
