#pragma once

// What the update tests share: an Ed25519 key made for the test (never a key of the repository),
// feeds signed with it, and a scripted server that serves a feed and a package on 127.0.0.1.

#include "update/feed.h"
#include "update/package.h"
#include "update/updater.h"

#include "support/scripted_server.h"

#include <zeltocal/base64.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace update_test {

namespace update = zeltocal_desktop_lib::update;

inline std::string base64(std::string_view bytes)
{
    return zeltocal::base64_encode(std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
}

inline std::string sha256_hex(std::string_view bytes)
{
    uint8_t digest[32];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return update::to_hex(std::span<uint8_t const>(digest, length));
}

class FeedKey {
public:
    FeedKey()
        : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)
    {
    }

    std::string public_base64() const
    {
        uint8_t raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key.get(), raw, &length);
        return base64(std::string_view(reinterpret_cast<char const*>(raw), length));
    }
    update::KeyTable table() const { return { { "c1", public_base64() } }; }

    // The signature of the label and the payload bytes, in Base64.
    std::string sign(std::string_view payload) const
    {
        std::string message(update::SIGNED_LABEL);
        message += payload;
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get());
        uint8_t signature[64];
        size_t length = sizeof signature;
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<uint8_t const*>(message.data()), message.size());
        return base64(std::string_view(reinterpret_cast<char const*>(signature), length));
    }

    // A whole feed: the payload text signed under "c1", with these urls in the envelope.
    std::string feed(std::string const& payload, nlohmann::json urls = nullptr) const
    {
        nlohmann::json envelope { { "format", 1 }, { "key", "c1" }, { "payload", base64(payload) },
            { "signature", sign(payload) } };
        if (!urls.is_null())
            envelope["urls"] = std::move(urls);
        return envelope.dump();
    }

private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> m_key;
};

// A payload of this application offering `version`.
inline nlohmann::json payload(std::string version)
{
    return { { "format", 1 }, { "app", "com.karvonix.calendar" }, { "version", std::move(version) } };
}

// Holds answers until released: lets a test look at what runs meanwhile.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void wait_for_waiter()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_waiting > 0; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

} // namespace update_test
