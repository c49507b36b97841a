#pragma once
// Settings of the support/resistance zone engine. Distances are in ATRs of the bar at
// hand unless the name says otherwise; thresholds compare against a zone's strength.
namespace orvik::materials {

struct ZoneEngineConfig {
  int atr_window = 14;                 // smoothing factor 1/atr_window
  int pivot_lookback = 3;              // bars on each side of a confirmed pivot
  int range_window = 35;               // prior range and trend-efficiency look-back
  int volume_window = 20;              // smoothing factor 2/(volume_window+1)
  double zone_width_atr = 0.38;        // standard zone width in ATRs
  double min_zone_width_pct = 0.0018;  // smallest zone width as a fraction of price
  double merge_distance_atr = 0.48;    // candidate-to-zone merge distance
  double breakout_atr_buffer = 0.35;   // close beyond a range (breakout) or a zone (break)
  double sweep_atr_buffer = 0.1;       // how far a sweep must pierce the prior range
  // Used as an e-folding time, not a half-life: the age score is exp(-days / this).
  double decay_half_life_days = 46.0;
  double weak_threshold = 0.24;        // an active zone under this turns weak
  double expire_threshold = 0.1;       // any zone under this expires
  int broken_expiry_days = 18;         // a weak broken zone expires after this many days
  int max_active_zones = 36;           // zones kept alive after each bar
};

}  // namespace orvik::materials
