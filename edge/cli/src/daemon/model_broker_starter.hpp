#pragma once

// Lets the provider framework start a model egress broker for each managed DV-agent run.
namespace dravon::self_host {

// Installs the starter once per process; a later call changes nothing.
void install_model_broker_starter();

}  // namespace dravon::self_host
