// Placeholder until the analyzer lands.
