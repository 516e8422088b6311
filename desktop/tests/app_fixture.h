#pragma once

#include "commands/import_previews.h"
#include "state/app_state.h"

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_testing/temp_dir.h>

#include <memory>

#include <gtest/gtest.h>

namespace desktop_test {

// An AppState over a fresh engine in a temporary data folder, with an in-memory key store.
struct AppFixture : ::testing::Test {
    zeltocal_testing::TempDir folder;
    std::shared_ptr<zeltocal_desktop_lib::lib::AppState> app = std::make_shared<zeltocal_desktop_lib::lib::AppState>();

    void SetUp() override
    {
        // Previews are kept process-wide: each test starts with none waiting.
        zeltocal_desktop_lib::commands::end_all_import_previews();
        auto setup = std::make_shared<zeltocal_core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<zeltocal_core::secrets::MemoryCredentialStore>();
        zeltocal_core::engine::EngineOptions options;
        options.keyring = setup;
        options.local_zone = zeltocal_core::model::utc_zone();
        auto engine = zeltocal_core::engine::open(folder.path(), std::nullopt, std::nullopt, options);
        ASSERT_TRUE(engine) << engine.error().to_string();
        app->data_folder = folder.path();
        app->engine = engine.release_value();
    }
};

} // namespace desktop_test
