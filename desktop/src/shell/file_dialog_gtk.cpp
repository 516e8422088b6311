// The file dialog: GtkFileChooserNative, which is the desktop portal's dialog where a portal answers
// and GTK's own otherwise. It lives on the main thread; a caller on another thread waits for its answer.

#include "shell/gtk_core.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zeltocal_desktop_lib::shell {

namespace {

using State = Window::State;

// The answer of one dialog, handed from the main thread to the waiting caller.
struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;                          // guarded by mutex
    std::vector<std::filesystem::path> paths;   // guarded by mutex

    void give(std::vector<std::filesystem::path> chosen)
    {
        {
            std::lock_guard lock(mutex);
            done = true;
            paths = std::move(chosen);
        }
        ready.notify_all();
    }
};

GtkFileChooserAction action_of(FileDialogKind kind)
{
    switch (kind) {
    case FileDialogKind::Folder:
        return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::Save:
        return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::OpenFile:
    case FileDialogKind::OpenFiles:
        break;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

GtkFileChooserNative* build_dialog(GtkWindow* parent, FileDialogRequest const& request)
{
    GtkFileChooserNative* dialog
        = gtk_file_chooser_native_new(request.title.c_str(), parent, action_of(request.kind), nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::OpenFiles);
    if (request.kind == FileDialogKind::Save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.start_folder)
        gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (request.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->name.c_str());
        for (auto const& pattern : request.filter->patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the filter's floating reference
    }
    if (request.proposed_name) {
        if (request.kind == FileDialogKind::Save) {
            gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());
        } else if (request.start_folder) {
            // Only a save dialog has a name to type; the others select the named entry when it exists.
            auto const proposed = *request.start_folder / *request.proposed_name;
            gtk_file_chooser_set_filename(chooser, proposed.c_str());
        }
    }
    return dialog;
}

// The local paths of the chosen entries, in the dialog's order; entries without one are left out.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser)
{
    std::vector<std::filesystem::path> out;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* item = files; item; item = item->next) {
        GFile* file = G_FILE(item->data);
        if (gchar* path = g_file_get_path(file)) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    g_slist_free_full(files, g_object_unref);
    return out;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto& answer = *static_cast<std::shared_ptr<Answer>*>(data);
    answer->give(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog))
                                                 : std::vector<std::filesystem::path> {});
    // The reference that gtk_file_chooser_native_new gave us; the dialog goes once the handler returns.
    g_object_unref(dialog);
}

} // namespace

zeltocal::Result<std::vector<std::filesystem::path>> Window::choose_files(FileDialogRequest const& request) const
{
    if (!m_state || !m_state->alive.load())
        return zeltocal::fail("la ventana ya no existe");
    auto core = m_state->core.lock();
    if (!core)
        return zeltocal::fail("la ventana ya no existe");

    if (core->on_main_thread()) {
        if (!m_state->window)
            return zeltocal::fail("la ventana ya no existe");
        GtkFileChooserNative* dialog = build_dialog(m_state->window, request);
        gint const response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        std::vector<std::filesystem::path> paths;
        if (response == GTK_RESPONSE_ACCEPT)
            paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
        g_object_unref(dialog);
        return paths;
    }

    auto answer = std::make_shared<Answer>();
    auto state = m_state;
    gtk_core::post_main([state, request, answer] {
        if (!state->window) {
            answer->give({});
            return;
        }
        GtkFileChooserNative* dialog = build_dialog(state->window, request);
        gtk_core::connect_shared(dialog, "response", G_CALLBACK(on_response), answer);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // The person may take as long as they like; only the window's end (the program closing) stops the
    // wait early, since a dialog posted after the loop ended never answers.
    std::unique_lock lock(answer->mutex);
    while (!answer->done) {
        if (!state->alive.load())
            return std::vector<std::filesystem::path> {};
        answer->ready.wait_for(lock, std::chrono::milliseconds(250));
    }
    return std::move(answer->paths);
}

} // namespace zeltocal_desktop_lib::shell
