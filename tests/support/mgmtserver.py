#!/usr/bin/env python3
"""A management server for the tests: a small XML-RPC server on loopback that keeps real
state (sessions, instances, packages, managed VMs, MAC pools, user data, access objects,
custom fields and policy sets) and speaks the client's protocol: every method is
"QuvSC.<name>", takes one parameter list (the session id first, none for SessionOpen) and answers
an array [status, results...]; 64-bit values travel as 8 little-endian bytes of base64.

Usage: mgmtserver.py --log FILE [--control FILE] [--seed FILE] [--tls CERT KEY]
It prints "LISTENING <port>" on standard output once it accepts connections, appends
every call as one JSON line {"method": ..., "params": [...]} to the log (base64 values as
{"base64": "..."}), and stops on SIGTERM.

Failure on purpose: the control file (JSON, re-read whenever it changes) maps a method
name (without "QuvSC.", or "*" for all) to one mode:
  {"fault": code}                 answer with an XML-RPC fault
  {"oversize": bytes}             answer [0, a string of that many bytes]
  {"status": n, "results": [...]} answer [n, results...] instead of calling the method
  {"short64": true}               64-bit members of the answer as 4 bytes
  {"dropMember": [entry, name]}   list entry (0-based) or record (entry -1) loses a member
  {"wrongType": name}             that member of the answer is sent with another type
  {"close": true}                 log the call, then close the connection unanswered
  {"silent": true}                log the call, then keep the connection open unanswered
                                  until the server stops

The seed (JSON) sets members of ServerState: instances, instance_passwords, instance_keys
(the key texts InstanceGetKey hands out), ldap_accounts (the directory: name ->
{"pwd", "domain"}, checked for directory credentials and changed by
LdapUserChangePassword), policies, packages and the rest. InstanceVerify answers 30 for an
instance whose state word marks it revoked or replaced.

Later policy tests grow it by adding state to ServerState and handlers with @method.
"""

import argparse
import base64
import copy
import json
import os
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import uuid
import xmlrpc.client
import xmlrpc.server

PROTOCOL = 10
CURRENT = threading.local()   # the connection of the request being answered
METHODS = {}
STOPPING = threading.Event()   # set once the server is asked to stop

# Members of the records, in wire order; "i64" marks 64-bit members.
INSTANCE_MEMBERS = [
    ("uuid", "s"), ("package_uuid", "s"), ("package_name", "s"), ("quv_uuid", "s"),
    ("quv_name", "s"), ("creatorName", "s"), ("creatorData", "s"), ("creatorType", "i"),
    ("lastPolicyCheck", "i64"), ("revocationDate", "i64"), ("replacementDate", "i64"),
    ("state", "i"), ("hostInfo.hostname", "s"), ("hostInfo.ip", "s"), ("guestInfo.ip", "s"),
    ("guestInfo.macAddress", "s"), ("guestInfo.configMsg", "s"),
    ("guestInfo.machineName", "s"), ("guestInfo.status", "i"), ("preview", "i"),
] + [("custom%d" % i, "s") for i in range(1, 10)]
PACKAGE_MEMBERS = [("uuid", "s"), ("quv_uuid", "s"), ("name", "s"), ("key", "s"),
                   ("disabled", "i"), ("preview", "i")]
QUV_MEMBERS = [("uuid", "s"), ("name", "s")]
USERDATA_MEMBERS = [("name", "s"), ("value", "s"), ("type", "i")]
ACCESS_MEMBERS = [("data", "s"), ("name", "s"), ("type", "i")]
MACPOOL_MEMBERS = [(n, "s") for n in ("uuid", "quv_uuid", "name", "description",
                                       "rangeStart", "rangeEnd", "lastAssigned")]
POLICYSET_MEMBERS = [("authType", "i"), ("sessionLifetime", "i64")]

# Status numbers of the protocol.
OK, INVALID_PARAM, INVALID_SESSION, AUTH_FAILED = 0, 5, 6, 10
NO_QUV, NO_PACKAGE, NO_ACCESS, NO_INSTANCE, NO_POLICY, NO_USERDATA, NO_MACPOOL = \
    18, 19, 20, 21, 22, 23, 24
EXISTS, POOL_EXHAUSTED = 25, 37


def int64(n):
    return xmlrpc.client.Binary(struct.pack("<q", n))


def from_int64(v):
    if not isinstance(v, xmlrpc.client.Binary) or len(v.data) != 8:
        raise ValueError("not a 64-bit value")
    return struct.unpack("<q", v.data)[0]


def record(members, values):
    """A record dict (python values) as the wire struct, members in order."""
    out = {}
    for name, kind in members:
        v = values.get(name, 0 if kind != "s" else "")
        out[name] = int64(v) if kind == "i64" else v
    return out


def parse_record(members, struct_value):
    out = {}
    for name, kind in members:
        v = struct_value[name]
        out[name] = from_int64(v) if kind == "i64" else v
    return out


def method(name):
    def register(fn):
        METHODS[name] = fn
        return fn
    return register


class ServerState:
    """Everything the server knows; one lock guards it (the server is threaded)."""

    def __init__(self, seed):
        self.lock = threading.Lock()
        self.protocol = PROTOCOL
        self.ldap = {"pwdChangeCapable": 1, "enabled": 1, "secure": 0,
                     "base_dn": "dc=example,dc=test"}
        self.manager_password = "manager"
        self.sessions = {}
        self.instances = {}
        self.instance_passwords = {}
        self.instance_keys = {}
        # The directory: account name -> {"pwd": ..., "domain": ...}; the server checks
        # directory credentials against it.
        self.ldap_accounts = {}
        self.packages = {}
        self.quvs = {}
        self.userdata = {}      # owner id -> list of user-data dicts
        self.access = {}        # id -> list of access dicts
        self.macpools = {}
        self.custom_names = ["Custom %d" % i for i in range(1, 10)]
        self.policies = {}      # id -> (text, text2, policy set dict)
        self.host_policies = {}
        self.certs = ""
        for key, value in (seed or {}).items():
            setattr(self, key, value)

    def instance(self, iid):
        return self.instances.get(iid)


def creds_ok(state, creds, password):
    kind = creds.get("type")
    if kind == 0:
        return password is None
    if kind == 2:
        return creds["pwd"]["pwd"] == password
    if kind == 1:
        account = state.ldap_accounts.get(creds["ldap"]["name"])
        if account is not None:
            domain = account.get("domain", "")
            return (creds["ldap"]["pwd"] == account["pwd"] and
                    (not domain or creds["ldap"].get("domain", "").lower() == domain.lower()))
        return creds["ldap"]["pwd"] == password
    if kind == 3:
        return creds["token"]["token"] == password
    return False


@method("SessionOpen")
def session_open(state, version):
    if version != state.protocol:
        return [4, state.protocol]
    sid = uuid.uuid4().hex
    state.sessions[sid] = {}
    return [OK, sid, {"ldap": dict(state.ldap), "protocol": state.protocol}]


@method("SessionClose")
def session_close(state, sid):
    state.sessions.pop(sid, None)
    return [OK]


@method("Echo")
def echo(state, sid, text):
    return [OK, text]


@method("SslCertsRetrieve")
def ssl_certs(state, sid):
    return [OK, state.certs]


@method("AuthenticateManager")
def authenticate_manager(state, sid, creds):
    return [OK] if creds_ok(state, creds, state.manager_password) else [AUTH_FAILED]


# Instances.

@method("InstanceInfo")
def instance_info(state, sid, iid):
    inst = state.instance(iid)
    return [OK, record(INSTANCE_MEMBERS, inst)] if inst else [NO_INSTANCE]


@method("InstanceGetState")
def instance_get_state(state, sid, iid):
    inst = state.instance(iid)
    return [OK, inst.get("state", 0)] if inst else [NO_INSTANCE]


@method("InstanceVerify")
def instance_verify(state, sid, iid):
    inst = state.instance(iid)
    if not inst:
        return [NO_INSTANCE]
    # 30: the instance is revoked or replaced (the client reads which from its state word).
    return [30] if inst.get("state", 0) & (1 | 4) else [OK]


@method("InstanceDelete")
def instance_delete(state, sid, iid):
    return [OK] if state.instances.pop(iid, None) else [NO_INSTANCE]


@method("InstanceRevoke")
def instance_revoke(state, sid, iid):
    inst = state.instance(iid)
    if not inst:
        return [NO_INSTANCE]
    inst["state"] = inst.get("state", 0) | 1
    return [OK]


@method("InstanceGetKey")
def instance_get_key(state, sid, creds, iid):
    if not state.instance(iid):
        return [NO_INSTANCE]
    if not creds_ok(state, creds, state.instance_passwords.get(iid)):
        return [AUTH_FAILED]
    return [OK, state.instance_keys.setdefault(iid, uuid.uuid4().hex)]


@method("InstanceSetHostInfo")
def instance_set_host_info(state, sid, iid, info):
    inst = state.instance(iid)
    if not inst:
        return [NO_INSTANCE]
    inst["hostInfo.hostname"], inst["hostInfo.ip"] = info["hostname"], info["ip"]
    return [OK]


@method("InstanceSetGuestInfo")
def instance_set_guest_info(state, sid, iid, info):
    inst = state.instance(iid)
    if not inst:
        return [NO_INSTANCE]
    for name in ("ip", "macAddress", "configMsg", "machineName", "status"):
        inst["guestInfo." + name] = info[name]
    return [OK]


@method("InstanceChangePassword")
def instance_change_password(state, sid, iid, old, new):
    if not state.instance(iid):
        return [NO_INSTANCE]
    if state.instance_passwords.get(iid, "") != old:
        return [AUTH_FAILED]
    state.instance_passwords[iid] = new
    return [OK]


@method("InstanceSetPassword")
def instance_set_password(state, sid, iid, pwd):
    if not state.instance(iid):
        return [NO_INSTANCE]
    state.instance_passwords[iid] = pwd
    return [OK]


@method("LdapUserChangePassword")
def ldap_change_password(state, sid, iid, creds, new):
    if not state.instance(iid):
        return [NO_INSTANCE]
    if creds.get("type") != 1:
        return [INVALID_PARAM]
    account = state.ldap_accounts.get(creds["ldap"]["name"])
    if account is not None:
        if not creds_ok(state, creds, None):
            return [AUTH_FAILED]
        account["pwd"] = new
        return [OK]
    key = "ldap:" + creds["ldap"]["name"]
    if state.instance_passwords.get(key, creds["ldap"]["pwd"]) != creds["ldap"]["pwd"]:
        return [AUTH_FAILED]
    state.instance_passwords[key] = new
    return [OK]


@method("InstanceGetAllCustomFieldNames")
def custom_names(state, sid):
    return [OK] + list(state.custom_names)


@method("InstanceGetCustomFieldName")
def custom_name(state, sid, index):
    if not 0 <= index < 9:
        return [INVALID_PARAM]
    return [OK, state.custom_names[index]]


@method("InstanceSetCustomFieldName")
def set_custom_name(state, sid, index, name):
    if not 0 <= index < 9:
        return [INVALID_PARAM]
    state.custom_names[index] = name
    return [OK]


@method("InstanceClearCustomField")
def clear_custom_field(state, sid, index):
    if not 0 <= index < 9:
        return [INVALID_PARAM]
    for inst in state.instances.values():
        inst["custom%d" % (index + 1)] = ""
    return [OK]


@method("InstanceSetAllCustomFields")
def set_all_custom_fields(state, sid, iid, *values):
    inst = state.instance(iid)
    if not inst or len(values) != 9:
        return [NO_INSTANCE if not inst else INVALID_PARAM]
    for i, v in enumerate(values):
        inst["custom%d" % (i + 1)] = v
    return [OK]


@method("InstanceSetCustomField")
def set_custom_field(state, sid, iid, index, value):
    inst = state.instance(iid)
    if not inst:
        return [NO_INSTANCE]
    if not 0 <= index < 9:
        return [INVALID_PARAM]
    inst["custom%d" % (index + 1)] = value
    return [OK]


def query_instances(state, query):
    wanted = query["uuidClause"]["val0"]
    found = [i for iid, i in sorted(state.instances.items()) if not wanted or iid in wanted]
    offset, limit = query["offset"], query["limit"]
    found = found[offset:]
    return found[:limit] if limit > 0 else found


@method("InstanceQueryCount")
def instance_query_count(state, sid, query):
    return [OK, len(query_instances(state, query))]


@method("InstanceQueryExt")
def instance_query_ext(state, sid, query):
    found = query_instances(state, query)
    return [OK, len(found)] + [record(INSTANCE_MEMBERS, i) for i in found]


# Packages and managed VMs.

@method("PackageCreate")
def package_create(state, sid, pkg):
    p = parse_record(PACKAGE_MEMBERS, pkg)
    if p["uuid"] in state.packages:
        return [EXISTS]
    state.packages[p["uuid"]] = p
    return [OK]


@method("PackageUpdate")
def package_update(state, sid, pkg):
    p = parse_record(PACKAGE_MEMBERS, pkg)
    if p["uuid"] not in state.packages:
        return [NO_PACKAGE]
    state.packages[p["uuid"]] = p
    return [OK]


@method("PackageInfo")
def package_info(state, sid, pid):
    p = state.packages.get(pid)
    return [OK, record(PACKAGE_MEMBERS, p)] if p else [NO_PACKAGE]


@method("PackageQuery")
def package_query(state, sid, text):
    found = [p for _, p in sorted(state.packages.items()) if text in p["name"]]
    return [OK, len(found)] + [record(PACKAGE_MEMBERS, p) for p in found]


@method("QuvCreate")
def quv_create(state, sid, quv):
    q = parse_record(QUV_MEMBERS, quv)
    if q["uuid"] in state.quvs:
        return [EXISTS]
    state.quvs[q["uuid"]] = q
    return [OK]


@method("QuvUpdate")
def quv_update(state, sid, quv):
    q = parse_record(QUV_MEMBERS, quv)
    if q["uuid"] not in state.quvs:
        return [NO_QUV]
    state.quvs[q["uuid"]] = q
    return [OK]


@method("QuvInfo")
def quv_info(state, sid, qid):
    q = state.quvs.get(qid)
    return [OK, record(QUV_MEMBERS, q)] if q else [NO_QUV]


@method("QuvQuery")
def quv_query(state, sid):
    found = [q for _, q in sorted(state.quvs.items())]
    return [OK, len(found)] + [record(QUV_MEMBERS, q) for q in found]


def quv_has_instances(state, qid):
    return any(i.get("quv_uuid") == qid for i in state.instances.values())


@method("QuvDestroyPreview")
def quv_destroy_preview(state, sid, qid):
    if qid not in state.quvs:
        return [NO_QUV]
    return [46] if quv_has_instances(state, qid) else [OK]


@method("QuvDestroy")
def quv_destroy(state, sid, qid):
    if qid not in state.quvs:
        return [NO_QUV]
    if quv_has_instances(state, qid):
        return [46]
    del state.quvs[qid]
    return [OK]


# User data, access objects and MAC pools.

def add_userdata(state, owner, data):
    state.userdata.setdefault(owner, []).append(parse_record(USERDATA_MEMBERS, data))
    return [OK]


def remove_userdata(state, owner, name, value):
    entries = state.userdata.get(owner, [])
    keep = [d for d in entries if not ((not name or d["name"] == name) and d["value"] == value)]
    if len(keep) == len(entries):
        return [NO_USERDATA]
    state.userdata[owner] = keep
    return [OK]


def list_userdata(state, owner):
    entries = state.userdata.get(owner, [])
    return [OK, len(entries)] + [record(USERDATA_MEMBERS, d) for d in entries]


@method("UserDataAddToPackage")
def ud_add_package(state, sid, pid, data):
    return add_userdata(state, pid, data) if pid in state.packages else [NO_PACKAGE]


@method("UserDataAddToQuv")
def ud_add_quv(state, sid, qid, data):
    return add_userdata(state, qid, data) if qid in state.quvs else [NO_QUV]


@method("UserDataRemoveFromPackage")
def ud_remove_package(state, sid, pid, name, value):
    return remove_userdata(state, pid, name, value)


@method("UserDataRemoveFromQuv")
def ud_remove_quv(state, sid, qid, name, value):
    return remove_userdata(state, qid, name, value)


@method("UserDataListByPackage")
def ud_list_package(state, sid, pid):
    return list_userdata(state, pid)


@method("UserDataListByQuv")
def ud_list_quv(state, sid, qid):
    return list_userdata(state, qid)


@method("UserDataQuery")
def ud_query(state, sid, owner):
    return list_userdata(state, owner)


@method("AccessAdd")
def access_add(state, sid, oid, access):
    state.access.setdefault(oid, []).append(parse_record(ACCESS_MEMBERS, access))
    return [OK]


@method("AccessRemove")
def access_remove(state, sid, oid, name):
    entries = state.access.get(oid, [])
    keep = [a for a in entries if a["name"] != name]
    if len(keep) == len(entries):
        return [NO_ACCESS]
    state.access[oid] = keep
    return [OK]


@method("AccessQuery")
def access_query(state, sid, oid, kind):
    entries = [a for a in state.access.get(oid, []) if kind < 0 or a["type"] == kind]
    return [OK, len(entries)] + [record(ACCESS_MEMBERS, a) for a in entries]


@method("MacPoolAdd")
def macpool_add(state, sid, pool):
    p = parse_record(MACPOOL_MEMBERS, pool)
    if p["uuid"] in state.macpools:
        return [EXISTS]
    state.macpools[p["uuid"]] = p
    return [OK]


@method("MacPoolRemove")
def macpool_remove(state, sid, pid):
    return [OK] if state.macpools.pop(pid, None) else [NO_MACPOOL]


@method("MacPoolQuery")
def macpool_query(state, sid, text):
    found = [p for _, p in sorted(state.macpools.items()) if text in p["name"]]
    return [OK, len(found)] + [record(MACPOOL_MEMBERS, p) for p in found]


def mac_value(text):
    return int(text.replace(":", ""), 16)


def mac_text(n):
    return ":".join("%02x" % ((n >> s) & 0xFF) for s in range(40, -8, -8))


@method("MacAddressRequest")
def mac_request(state, sid, iid):
    inst = state.instance(iid)
    if not inst:
        return [NO_INSTANCE]
    # No pool serves the instance: 24, as the server answers an instance outside every pool.
    pools = [p for p in state.macpools.values()
             if not p["quv_uuid"] or p["quv_uuid"] == inst.get("quv_uuid")]
    if not pools:
        return [NO_MACPOOL]
    for pool in pools:
        last = pool["lastAssigned"]
        nxt = mac_value(last) + 1 if last else mac_value(pool["rangeStart"])
        if nxt <= mac_value(pool["rangeEnd"]):
            pool["lastAssigned"] = mac_text(nxt)
            inst["guestInfo.macAddress"] = pool["lastAssigned"]
            return [OK, pool["lastAssigned"]]
    return [POOL_EXHAUSTED]


# Policies.

@method("PolicyStore")
def policy_store(state, sid, pid, text, text2, policy_set):
    state.policies[pid] = (text, text2, parse_record(POLICYSET_MEMBERS, policy_set))
    return [OK]


def policy_answer(state, pid):
    if pid not in state.policies:
        return [NO_POLICY]
    text, text2, ps = state.policies[pid]
    return [OK, text, text2, record(POLICYSET_MEMBERS, ps)]


@method("PolicyRetrieve")
def policy_retrieve(state, sid, pid, iid, flag):
    if flag and not state.instance(iid):
        return [NO_INSTANCE]
    if flag:
        state.instance(iid)["lastPolicyCheck"] = state.instance(iid).get("lastPolicyCheck", 0) + 1
    return policy_answer(state, pid)


@method("PolicyAdminRetrieve")
def policy_admin_retrieve(state, sid, pid, n):
    return policy_answer(state, pid)


@method("PolicyPublish")
def policy_publish(state, sid, pid):
    return [OK] if pid in state.policies else [NO_POLICY]


@method("PolicyRetrieveHostOnly")
def policy_host_only(state, sid, master):
    return [OK, state.host_policies[master]] if master in state.host_policies else [NO_POLICY]


# The wire.

def decode_for_log(v):
    if isinstance(v, xmlrpc.client.Binary):
        return {"base64": base64.b64encode(v.data).decode()}
    if isinstance(v, list):
        return [decode_for_log(x) for x in v]
    if isinstance(v, dict):
        return {k: decode_for_log(x) for k, x in v.items()}
    return v


class Control:
    """The failure modes, re-read from their file whenever it changes."""

    def __init__(self, path):
        self.path, self.stamp, self.modes = path, None, {}

    def mode(self, name):
        if self.path:
            try:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
                if stamp != self.stamp:
                    with open(self.path) as f:
                        self.modes = json.load(f)
                    self.stamp = stamp
            except (OSError, ValueError):
                self.modes, self.stamp = {}, None
        return self.modes.get(name) or self.modes.get("*")


def alter(answer, mode):
    """Applies the answer-shaping modes to the records of an answer."""
    answer = copy.deepcopy(answer)
    structs = [(i, v) for i, v in enumerate(answer) if isinstance(v, dict)]
    if "short64" in mode:
        for _, s in structs:
            for k, v in s.items():
                if isinstance(v, xmlrpc.client.Binary):
                    s[k] = xmlrpc.client.Binary(v.data[:4])
    if "dropMember" in mode:
        entry, name = mode["dropMember"]
        target = structs[entry][1] if entry >= 0 else structs[0][1]
        target.pop(name, None)
    if "wrongType" in mode:
        for _, s in structs:
            name = mode["wrongType"]
            if name in s:
                s[name] = "not a number" if isinstance(s[name], int) else 12345
    return answer


class Dispatcher:
    def __init__(self, state, control, log_path):
        self.state, self.control = state, control
        self.log = open(log_path, "a", buffering=1)
        self.log_lock = threading.Lock()

    def _dispatch(self, full_name, params):
        with self.log_lock:
            self.log.write(json.dumps({"method": full_name,
                                       "params": decode_for_log(list(params))}) + "\n")
        if not full_name.startswith("QuvSC."):
            raise xmlrpc.client.Fault(-32601, "unknown method " + full_name)
        name = full_name[len("QuvSC."):]
        mode = self.control.mode(name) or {}
        if mode.get("close"):
            conn = getattr(CURRENT, "conn", None)
            if conn is not None:
                conn.shutdown(socket.SHUT_RDWR)
            raise xmlrpc.client.Fault(-1, "connection closed on purpose")
        if mode.get("silent"):
            STOPPING.wait()
            raise xmlrpc.client.Fault(-1, "left unanswered on purpose")
        if "fault" in mode:
            raise xmlrpc.client.Fault(mode["fault"], "fault on purpose")
        if "oversize" in mode:
            return [OK, "x" * mode["oversize"]]
        if "status" in mode:
            return [mode["status"]] + list(mode.get("results", []))
        handler = METHODS.get(name)
        if handler is None:
            raise xmlrpc.client.Fault(-32601, "unknown method " + full_name)
        args = list(params)
        with self.state.lock:
            if name != "SessionOpen":
                if not args or args[0] not in self.state.sessions:
                    return [INVALID_SESSION]
            try:
                answer = handler(self.state, *args)
            except (TypeError, KeyError, ValueError, IndexError) as e:
                raise xmlrpc.client.Fault(-503, "bad parameters: %s" % e)
        return alter(answer, mode) if mode else answer


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)
    protocol_version = "HTTP/1.1"   # keep-alive, as real clients expect

    def log_message(self, *args):
        pass

    def do_POST(self):
        CURRENT.conn = self.connection
        try:
            super().do_POST()
        except OSError:
            self.close_connection = True
        finally:
            CURRENT.conn = None

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass   # a connection closed on purpose

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, tls):
        super().__init__(("127.0.0.1", 0), Handler, logRequests=False, allow_none=False)
        self.tls = tls

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so a client that refuses
        # the certificate never holds up the others.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            try:
                super().finish_request(request, client_address)
            finally:
                request.close()
            return
        super().finish_request(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--control")
    ap.add_argument("--seed")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()

    seed = None
    if args.seed:
        with open(args.seed) as f:
            seed = json.load(f)
    state = ServerState(seed)
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls[0], args.tls[1])
        with open(args.tls[0]) as f:
            state.certs = f.read()
    server = Server(tls)
    server.register_instance(Dispatcher(state, Control(args.control), args.log))

    def stop(*_):
        STOPPING.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("LISTENING %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
