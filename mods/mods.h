// The mod area's public surface: the package model, the shared value rules,
// the constraint rules, the package store with its manifest reader, its
// package file rules, its selection state file and its resolver, the mod plan
// the resolver produces, and the registry of built-in plugins. The mod
// runtime, with the launcher's provider table, is mod_runtime.h (its own
// library, corvalith_mod_runtime).
#pragma once

#include "mods/mod_constraints.h"
#include "mods/mod_package.h"
#include "mods/mod_plan.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"
#include "mods/plugin_registry.h"
