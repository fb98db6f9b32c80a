// The scripted mod provider (see fake_mod_provider.h).
#include "tests/launcher/fake_mod_provider.h"

#include <cstdio>
#include <cstring>

namespace launcher_test {
namespace {

template <size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::snprintf(field, N, "%s", text.c_str());
}

FakeModProvider& self(void* ctx) { return *static_cast<FakeModProvider*>(ctx); }

// Counts the call and answers whether the slot fails this time.
bool fails(FakeModProvider& p, const char* slot)
{
    const int n = ++p.call_counts[slot];
    const auto it = p.failures.find(slot);
    if (it == p.failures.end() || (it->second.on_call != 0 && it->second.on_call != n)) return false;
    p.error = it->second.message;
    return true;
}

bool changed(FakeModProvider& p, const char* slot, const std::string& call)
{
    p.calls.push_back(std::string(slot) + " " + call);
    if (fails(p, slot)) return false;
    p.error.clear();
    return true;
}

FakeModPackage* package(FakeModProvider& p, const char* id)
{
    for (FakeModPackage& pkg : p.packages)
        if (std::strcmp(pkg.record.id, id) == 0) return &pkg;
    return nullptr;
}

FakeModFeature* feature(FakeModProvider& p, const char* package_id, const char* id)
{
    for (FakeModFeature& f : p.features)
        if (std::strcmp(f.record.package_id, package_id) == 0 && std::strcmp(f.record.id, id) == 0) return &f;
    return nullptr;
}

template <typename Record>
int hand_out(FakeModProvider& p, const char* slot, const std::vector<Record>& list, int index, Record* out)
{
    if (fails(p, slot) || index < 0 || !out || index >= static_cast<int>(list.size())) return 0;
    *out = list[static_cast<size_t>(index)];
    return 1;
}

int package_count(void* ctx) { return static_cast<int>(self(ctx).packages.size()); }

int package_get(void* ctx, int index, OrbelLauncherCModPackage* out)
{
    FakeModProvider& p = self(ctx);
    if (fails(p, "package_get") || index < 0 || index >= static_cast<int>(p.packages.size())) return 0;
    *out = p.packages[static_cast<size_t>(index)].record;
    return 1;
}

int option_get(void* ctx, const char* package_id, int index, OrbelLauncherCModOption* out)
{
    FakeModPackage* pkg = package(self(ctx), package_id);
    return pkg ? hand_out(self(ctx), "option_get", pkg->options, index, out) : 0;
}

int choice_get(void* ctx, const char* package_id, const char* option_id, int index, OrbelLauncherCModChoice* out)
{
    FakeModPackage* pkg = package(self(ctx), package_id);
    return pkg ? hand_out(self(ctx), "choice_get", pkg->choices[option_id], index, out) : 0;
}

int version_count(void* ctx, const char* package_id)
{
    FakeModPackage* pkg = package(self(ctx), package_id);
    return pkg ? static_cast<int>(pkg->versions.size()) : 0;
}

int version_get(void* ctx, const char* package_id, int index, OrbelLauncherCModVersion* out)
{
    FakeModPackage* pkg = package(self(ctx), package_id);
    return pkg ? hand_out(self(ctx), "version_get", pkg->versions, index, out) : 0;
}

int install(void* ctx, const char* path)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "install", path)) return 0;
    const auto archive = p.archives.find(path);
    if (archive != p.archives.end()) {
        p.packages.push_back(archive->second.package);
        p.features.insert(p.features.end(), archive->second.features.begin(), archive->second.features.end());
        return 1;
    }
    const std::string name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    p.packages.push_back(fake_package(name.c_str(), name.c_str(), "1.0.0"));
    return 1;
}

int remove(void* ctx, const char* package_id, const char* version)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "remove", std::string(package_id) + " " + version)) return 0;
    for (size_t i = 0; i < p.packages.size(); ++i)
        if (std::strcmp(p.packages[i].record.id, package_id) == 0) p.packages.erase(p.packages.begin() + static_cast<long>(i));
    return 1;
}

int enable(void* ctx, const char* package_id, int enabled)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "enable", std::string(package_id) + " " + std::to_string(enabled))) return 0;
    if (FakeModPackage* pkg = package(p, package_id)) pkg->record.enabled = enabled;
    return 1;
}

int select(void* ctx, const char* package_id, const char* version)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "select", std::string(package_id) + " " + version)) return 0;
    if (FakeModPackage* pkg = package(p, package_id)) {
        for (OrbelLauncherCModVersion& v : pkg->versions) v.selected = std::strcmp(v.version, version) == 0;
        put(pkg->record.version, version);
    }
    return 1;
}

int set_option(void* ctx, const char* package_id, const char* option_id, const char* value)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "set_option", std::string(package_id) + " " + option_id + " " + value)) return 0;
    if (FakeModPackage* pkg = package(p, package_id))
        for (OrbelLauncherCModOption& o : pkg->options)
            if (std::strcmp(o.id, option_id) == 0) put(o.value, value);
    return 1;
}

int commit(void* ctx, const char* game_path) { return changed(self(ctx), "commit", game_path) ? 1 : 0; }

const char* error_text(void* ctx) { return self(ctx).error.c_str(); }

int feature_count(void* ctx) { return static_cast<int>(self(ctx).features.size()); }

int feature_get(void* ctx, int index, OrbelLauncherCModFeature* out)
{
    FakeModProvider& p = self(ctx);
    if (fails(p, "feature_get") || index < 0 || !out || index >= static_cast<int>(p.features.size())) return 0;
    *out = p.features[static_cast<size_t>(index)].record;
    return 1;
}

int feature_option_get(void* ctx, const char* package_id, const char* feature_id, int index,
                       OrbelLauncherCModOption* out)
{
    FakeModFeature* f = feature(self(ctx), package_id, feature_id);
    return f ? hand_out(self(ctx), "feature_option_get", f->options, index, out) : 0;
}

int feature_choice_get(void* ctx, const char* package_id, const char* feature_id, const char* option_id, int index,
                       OrbelLauncherCModChoice* out)
{
    FakeModFeature* f = feature(self(ctx), package_id, feature_id);
    return f ? hand_out(self(ctx), "feature_choice_get", f->choices[option_id], index, out) : 0;
}

int feature_enable(void* ctx, const char* package_id, const char* feature_id, int enabled)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "feature_enable", std::string(package_id) + " " + feature_id + " " + std::to_string(enabled)))
        return 0;
    if (FakeModFeature* f = feature(p, package_id, feature_id)) f->record.enabled = enabled;
    return 1;
}

int feature_set_option(void* ctx, const char* package_id, const char* feature_id, const char* option_id,
                       const char* value)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "feature_set_option", std::string(package_id) + " " + feature_id + " " + option_id + " " + value))
        return 0;
    if (FakeModFeature* f = feature(p, package_id, feature_id))
        for (OrbelLauncherCModOption& o : f->options)
            if (std::strcmp(o.id, option_id) == 0) put(o.value, value);
    return 1;
}

// No package and no feature: the findings about the store as a whole.
const std::vector<OrbelLauncherCModDiagnostic>* diagnostics(FakeModProvider& p, const char* package_id,
                                                            const char* feature_id)
{
    if (!package_id[0] && !feature_id[0]) return &p.store_findings;
    FakeModFeature* f = feature(p, package_id, feature_id);
    return f ? &f->diagnostics : nullptr;
}

int diagnostic_count(void* ctx, const char* package_id, const char* feature_id)
{
    const std::vector<OrbelLauncherCModDiagnostic>* list = diagnostics(self(ctx), package_id, feature_id);
    return list ? static_cast<int>(list->size()) : 0;
}

int diagnostic_get(void* ctx, const char* package_id, const char* feature_id, int index, OrbelLauncherCModDiagnostic* out)
{
    const std::vector<OrbelLauncherCModDiagnostic>* list = diagnostics(self(ctx), package_id, feature_id);
    return list ? hand_out(self(ctx), "diagnostic_get", *list, index, out) : 0;
}

int resource_count(void* ctx, const char* package_id, const char* feature_id)
{
    FakeModFeature* f = feature(self(ctx), package_id, feature_id);
    return f ? static_cast<int>(f->resources.size()) : 0;
}

int resource_get(void* ctx, const char* package_id, const char* feature_id, int index, OrbelLauncherCModResource* out)
{
    FakeModFeature* f = feature(self(ctx), package_id, feature_id);
    return f ? hand_out(self(ctx), "feature_resource_get", f->resources, index, out) : 0;
}

int resource_set_path(void* ctx, const char* package_id, const char* feature_id, const char* resource_id,
                      const char* path)
{
    FakeModProvider& p = self(ctx);
    if (!changed(p, "feature_resource_set_path",
                 std::string(package_id) + " " + feature_id + " " + resource_id + " " + path))
        return 0;
    if (FakeModFeature* f = feature(p, package_id, feature_id))
        for (OrbelLauncherCModResource& r : f->resources)
            if (std::strcmp(r.id, resource_id) == 0) put(r.path, path);
    return 1;
}

} // namespace

OrbelLauncherCModProvider FakeModProvider::table(bool with_features)
{
    OrbelLauncherCModProvider t{};
    t.context = this;
    t.package_count = package_count;
    t.package_get = package_get;
    t.option_get = option_get;
    t.choice_get = choice_get;
    t.version_count = version_count;
    t.version_get = version_get;
    t.install = install;
    t.remove = remove;
    t.enable = enable;
    t.select = select;
    t.set_option = set_option;
    t.commit = commit;
    t.error = error_slot ? error_text : nullptr;
    if (with_features) {
        t.feature_count = feature_count;
        t.feature_get = feature_get;
        t.feature_option_get = feature_option_get;
        t.feature_enable = feature_enable;
        t.feature_set_option = feature_set_option;
    }
    t.feature_choice_get = feature_choice_get;
    t.diagnostic_count = diagnostic_count;
    t.diagnostic_get = diagnostic_get;
    t.package_extension = extension.empty() ? nullptr : extension.c_str();
    t.package_file_label = file_label.empty() ? nullptr : file_label.c_str();
    t.feature_resource_count = resource_count;
    t.feature_resource_get = resource_get;
    t.feature_resource_set_path = resource_set_path;
    return t;
}

OrbelLauncherCModDiagnostic fake_finding(const char* message)
{
    OrbelLauncherCModDiagnostic d{};
    d.severity = 2;
    put(d.message, message);
    return d;
}

FakeModPackage fake_package(const char* id, const char* name, const char* version)
{
    FakeModPackage p;
    put(p.record.id, id);
    put(p.record.name, name);
    put(p.record.version, version);
    OrbelLauncherCModVersion v{};
    put(v.version, version);
    v.selected = 1;
    p.versions.push_back(v);
    return p;
}

FakeModFeature fake_feature(const char* package_id, const char* id, const char* name, const char* group)
{
    FakeModFeature f;
    put(f.record.package_id, package_id);
    put(f.record.id, id);
    put(f.record.name, name);
    put(f.record.group, group);
    put(f.record.package_name, package_id);
    put(f.record.package_version, "1.0.0");
    return f;
}

OrbelLauncherCModOption fake_option(const char* id, const char* label, int kind, const char* value)
{
    OrbelLauncherCModOption o{};
    put(o.id, id);
    put(o.label, label);
    put(o.value, value);
    o.kind = kind;
    return o;
}

} // namespace launcher_test
