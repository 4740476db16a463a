#!/usr/bin/python3
"""Independent protocol-buffer peer for the wire tests (Debian's python3-protobuf).

usage: peer.py <generated-python-dir> build
         prints a JSON object: case name -> hex of bytes encoded by this peer
       peer.py <generated-python-dir> decode
         reads a JSON list of {"type": full message name, "hex": bytes} from stdin and prints, for
         each, the JSON mapping, the set member of every oneof, the presence of every field with
         explicit presence and the bytes this peer encodes back.
"""
import json
import sys

sys.path.insert(0, sys.argv[1])

from google.protobuf import json_format  # noqa: E402
from google.protobuf import symbol_database  # noqa: E402

import pellis.exemption_pb2 as exemption  # noqa: E402
import pellis.incident_pb2 as incident  # noqa: E402
import pellis.template_pb2 as template  # noqa: E402
import pellis.config_pb2  # noqa: E402,F401
import pellis.notification_pb2  # noqa: E402,F401
import pellis.vantor.auth_pb2  # noqa: E402,F401
import pellis.vantor.analytics_pb2 as analytics  # noqa: E402
import ui_pb2 as ui  # noqa: E402


def concat(*messages):
    return b"".join(m.SerializeToString() for m in messages)


def build():
    cases = {}
    cases["oneof_dlp_then_vantor"] = concat(
        incident.Incident(dlp_event_type=1), incident.Incident(vantor_event_type=1000))
    cases["oneof_vantor_then_dlp"] = concat(
        incident.Incident(vantor_event_type=1000), incident.Incident(dlp_event_type=2))
    cases["unknown_vantor_1011"] = incident.Incident(id="i-1011", vantor_event_type=1011).SerializeToString()
    cases["map_repeated_key"] = concat(
        incident.Incident(product_context={"k": "first"}),
        incident.Incident(product_context={"k": "second", "j": "x"}))
    cases["granted_false"] = exemption.ExemptionStatusUpdate(
        request_id="r", exemption_granted=False).SerializeToString()
    cases["granted_absent"] = exemption.ExemptionStatusUpdate(request_id="r").SerializeToString()
    loc = template.MessageContent(
        title="T", localizations=[template.LocalizedContent(locale=6, title="Titel")])
    icon = template.MessageContent(icon_mime_type=3)
    cases["content_localizations_first"] = concat(loc, icon)
    cases["content_icon_first"] = concat(icon, loc)
    # InlineDlpIncident in declaration order (1, 2, 6, 3, 4, 5) and in number order.
    snippet = incident.InlineDlpSnippet(confidence=3, left="a", detection="b", right="c")
    parts = [incident.InlineDlpIncident(direction=1), incident.InlineDlpIncident(filename=""),
             incident.InlineDlpIncident(filename_hash="h"),
             incident.InlineDlpIncident(application_id="app"),
             incident.InlineDlpIncident(application_name="Mail"),
             incident.InlineDlpIncident(snippets=[snippet])]
    cases["inline_declaration_order"] = concat(*parts)
    cases["inline_number_order"] = incident.InlineDlpIncident(
        direction=1, filename="", filename_hash="h", application_id="app",
        application_name="Mail", snippets=[snippet]).SerializeToString()
    cases["event_config_high_cpu"] = template.EventConfig(vantor_event=1000).SerializeToString()
    cases["empty_alert"] = ui.AlertDisplayInfo().SerializeToString()
    cases["empty_analytics_response"] = analytics.GetAnalyticsDataResponse().SerializeToString()
    cases["negative_int32"] = ui.AlertDisplayInfo(priority=-1).SerializeToString()
    print(json.dumps({k: v.hex() for k, v in cases.items()}))


def describe(message):
    descriptor = message.DESCRIPTOR
    oneofs = {o.name: message.WhichOneof(o.name) for o in descriptor.oneofs
              if not o.name.startswith("_")}
    presence = {f.name: message.HasField(f.name) for f in descriptor.fields
                if f.has_presence and f.message_type is None and f.containing_oneof is not None
                and f.containing_oneof.name.startswith("_")}
    return {
        "json": json_format.MessageToDict(message),
        "oneofs": oneofs,
        "presence": presence,
        "hex": message.SerializeToString().hex(),
    }


def decode():
    db = symbol_database.Default()
    out = []
    for item in json.load(sys.stdin):
        message = db.GetSymbol(item["type"])()
        try:
            message.ParseFromString(bytes.fromhex(item["hex"]))
        except Exception as e:  # noqa: BLE001 - reported to the test as text
            out.append({"error": str(e)})
            continue
        out.append(describe(message))
    print(json.dumps(out))


if __name__ == "__main__":
    {"build": build, "decode": decode}[sys.argv[2]]()
