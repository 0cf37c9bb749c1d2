// Wires the figures of the modules above status (point writing, the platform link, the OPC DA
// driver and its clients) into what the status listener shows.
#pragma once

#include <vector>

#include "driver/points/point_stats.h"
#include "opcda/lib/client_stats.h"
#include "opcda/services/driver_stats.h"
#include "status/figures.h"
#ifdef OD_PLATFORM_LINK
#include "driver/link/link_stats.h"
#endif

namespace status_sources {

void CollectPoints(const driver::PointStats& stats, status::Figures& f, bool withPayloads);
void CollectClients(const utils::SlotTable<opcda::lib::ClientStats>& clients, status::Figures& f);
void CollectDriver(const opcda::services::DriverStats& stats, status::Figures& f);
#ifdef OD_PLATFORM_LINK
void CollectLink(const driver::LinkStats& stats, status::Figures& f);
#endif

// The sources of the process-wide figures of those modules, for the application's options
// (AppOptions::statusSources) or status::AddSource.
std::vector<status::Source> All();

}  // namespace status_sources
