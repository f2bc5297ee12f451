// The transports of backup destinations, each a BackupTransport of the
// object interface (backup/objects/object_interface.h):
//
//   folder_transport.h  FolderTransport: objects as files under a folder,
//                       its free space and 64 MiB reserve
//   folder_files.h      filesystem::write_object_file, walk_objects,
//                       sweep_killed_writes, ensure_outside_notebook,
//                       io_failure
//
//   object_store_transport.h
//                       ObjectStoreTransport: one bucket of an S3-compatible
//                       store over signed, retried, time-bounded HTTPS
//
// and what the object-store transport is built from:
//
//   endpoint.h          ObjectStoreLocation; transport::endpoint_base_url,
//                       strip_https
//   http_agent.h        HttpAgent (libcurl), transport::build_http_agent
//   transport_limits.h  TransportLimits, AttemptPace (time that follows the
//                       bytes that move), Sleeper
//   sigv4.h             sigv4::sign_request: Signature Version 4 signing
//   s3_list_page.h      s3_xml::parse_list_page: one ListObjectsV2 page
//   s3_error.h          ObjectStoreResponse; s3_error::classify,
//                       to_service_error, check_status; bucket_is_dns_safe
//   xml_events.h        the XML answers as events (pugixml underneath)
//
// and what a paired host is known by:
//
//   host_address.h      IpAddress, StoredAddress: "a.b.c.d:port", "[v6]:port"
//   fingerprint.h       CertificatePin; fingerprint::to_hex, parse_hex
//   host_tls.h          host_tls::client_config, pinned_config,
//                       capturing_config: TLS that trusts the pin alone
//   host_reach.h        HostReach; host_reach::classify,
//                       local_address_towards
//   host_pairing.h      PairingDetails, PairingCode; host_pairing::render_code,
//                       parse_code, decode_payload: the long pairing code
//   host_pairing_short.h ShortPairingCode; host_pairing_short::parse_code,
//                       render_code, check_symbols, new_password
//
// and how a request reaches a paired host:
//
//   transport_error.h   TransportError: a failed exchange's kind and detail
//   host_http.h         host_http::exchange, exchange_to_sink: one request
//                       over a fresh pinned TLS connection
//   host_http_head.h    host_http::read_head: the answer's head, from bytes
//   host_http_request.h host_http::check_request, request_head
//   host_signature.h    host_signature::string_to_sign, signature,
//                       authorization, parse_authorization: the
//                       Quillmark1-HMAC-SHA256 request signature
//
// and the paired host as a destination:
//
//   host_transport.h    HostTransport: signed, retried object requests to a
//                       paired host; MarkerOutcome and ensure_marker;
//                       host_error::from_status, unavailable
//   host_replies.h      HeadReply, ListReply, MetaReply, SpaceReply; the 404
//                       body and the host's marker, read strictly
//
// and what both remote transports share:
//
//   transport_attempts.h TransportEvents; transport_attempts::run, the
//                       attempt loop with its pauses and retry rules
//   run_slot.h          RunSlot: the bound run id behind its mutex
//   spool_reader.h      SpoolReader: a spooled body read afresh per attempt
//
// and how this computer pairs with a host by its short code:
//
//   host_pairing_spake2.h   PairingKeys, PairingFailure; SPAKE2 for both
//                           roles, transcript, derive_keys, the confirmation
//                           check and the sealed bundle
//   host_pairing_exchange.h PairingChannel, HelloResponse, ConfirmResponse;
//                           host_pairing_short::exchange
//   host_pairing_channel.h  HostPairingChannel: hello and confirm over TLS;
//                           host_pairing_short::post, pair
#pragma once

#include "backup/transport/fingerprint.h"
#include "backup/transport/folder_files.h"
#include "backup/transport/folder_transport.h"
#include "backup/transport/host_address.h"
#include "backup/transport/host_http.h"
#include "backup/transport/host_http_head.h"
#include "backup/transport/host_http_request.h"
#include "backup/transport/host_pairing.h"
#include "backup/transport/host_pairing_channel.h"
#include "backup/transport/host_pairing_exchange.h"
#include "backup/transport/host_pairing_short.h"
#include "backup/transport/host_pairing_spake2.h"
#include "backup/transport/host_reach.h"
#include "backup/transport/host_replies.h"
#include "backup/transport/host_signature.h"
#include "backup/transport/host_tls.h"
#include "backup/transport/host_transport.h"
#include "backup/transport/object_store_transport.h"
#include "backup/transport/s3_error.h"
#include "backup/transport/s3_list_page.h"
#include "backup/transport/sigv4.h"
#include "backup/transport/transport_error.h"
