// The mod area's public surface: the package model, the shared value rules,
// the constraint rules, and the package store with its manifest reader, its
// package file rules and its selection state file.
// The resolver, the runtime and the launcher's provider table join it later.
#pragma once

#include "mods/mod_constraints.h"
#include "mods/mod_package.h"
#include "mods/mod_rules.h"
#include "mods/package_store.h"
