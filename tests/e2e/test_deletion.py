"""Deletion on the three families that delete whole containers, seen by a
host that keeps the module loaded: it finds the objects of one container
and destroys each found handle in turn; only that container goes, and the
handles of every other object keep naming it. Then another process
deletes a container, and both the host's next session and a listing of
another process show exactly the containers left."""

import re

import PyKCS11
from PyKCS11 import CKA_CLASS, CKA_ID, CKA_LABEL, CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY

import applet
import test_kaztoken
from clients import text
from e2ecase import TokenCase
from test_behaviour import answer, rw_session

KINDS = {"Certificate Object": CKO_CERTIFICATE, "Public Key Object": CKO_PUBLIC_KEY,
         "Private Key Object": CKO_PRIVATE_KEY}
TOOL_TYPES = {CKO_CERTIFICATE: "cert", CKO_PUBLIC_KEY: "pubkey", CKO_PRIVATE_KEY: "privkey"}


def tool_objects(listing):
    """pkcs11-tool -O output as a sorted list of (class, label, ID hex)."""
    objects, current = [], None
    for line in listing.splitlines():
        head = line.split(";")[0].strip()
        if head in KINDS:
            current = {"class": KINDS[head], "label": None, "id": None}
            objects.append(current)
        elif current is not None:
            m = re.match(r"\s+(label|ID):\s+(.*)$", line)
            if m:
                current["label" if m.group(1) == "label" else "id"] = m.group(2).strip().lower()
    return sorted((o["class"], o["label"], o["id"]) for o in objects)


class DeletionCase(TokenCase):
    # The card's IDs are its container positions (the applets), not names.
    IDS_ARE_POSITIONS = False
    PIN = "12345678"

    def containers_on_card(self):
        """The containers the token holds, by their card names."""
        raise NotImplementedError

    def open(self):
        session = rw_session(self)
        session.login(self.PIN)
        return session

    @staticmethod
    def objects(session):
        """{handle value: (class, label, ID hex)} of every object the session finds."""
        found = {}
        for h in session.findObjects():
            cls, label, oid = session.getAttributeValue(h, [CKA_CLASS, CKA_LABEL, CKA_ID])
            found[h.value()] = (cls, text(label).lower(), bytes(oid).hex())
        return found

    @staticmethod
    def by_label(objects):
        groups = {}
        for handle, (cls, label, oid) in objects.items():
            groups.setdefault(label, {})[handle] = (cls, label, oid)
        return groups

    def test_destroy_each_handle_of_one_container_then_delete_from_another_process(self):
        # A third container, so that one stands after the chosen one and one
        # after that stays for the second deletion.
        self.tool("--keypairgen", "--key-type", "rsa:2048")
        on_card = self.containers_on_card()
        self.assertEqual(len(on_card), 3)

        session = self.open()
        before = self.objects(session)
        groups = self.by_label(before)
        self.assertEqual(len(groups), 3, before)
        # The first container: an RSA key pair and its certificate.
        chosen = min(groups, key=lambda label: min(groups[label]))
        handles = [h for h in session.findObjects() if h.value() in groups[chosen]]
        self.assertEqual(len(handles), 3)

        codes = [answer(lambda h=h: session.destroyObject(h)) for h in handles]
        self.assertEqual(codes, ["CKR_OK"] + ["CKR_OBJECT_HANDLE_INVALID"] * 2,
                         "the first handle deletes the whole container; the other two name nothing")
        self.assertEqual(self.containers_on_card(), on_card[1:], "only the chosen container went")
        for h in handles:
            self.assertEqual(answer(lambda h=h: session.getAttributeValue(h, [CKA_CLASS])),
                             "CKR_OBJECT_HANDLE_INVALID")
        kept = {h: o for h, o in before.items() if o[1] != chosen}
        now = self.objects(session)
        self.assert_kept(now, kept)

        # Another process deletes the last container by one of its objects,
        # named by the ID this host sees for it now.
        last_label = max(self.by_label(kept), key=lambda label: min(self.by_label(kept)[label]))
        cls, _, oid = next(o for o in now.values() if o[1] == last_label)
        self.tool("--delete-object", "--type", TOOL_TYPES[cls], "--id", oid)
        self.assertEqual(self.containers_on_card(), on_card[1:2])
        left = {h: o for h, o in kept.items() if o[1] != last_label}
        listed = tool_objects(self.listing())
        if self.IDS_ARE_POSITIONS:
            self.assertEqual([o[:2] for o in listed], sorted(o[:2] for o in left.values()))
        else:
            self.assertEqual(listed, sorted(left.values()))

        # This host's next session, its first after none, sees the change;
        # the handles of what is left still name the same objects.
        session.closeSession()
        session = self.open()
        self.assert_kept(self.objects(session), left)
        gone = PyKCS11.CK_OBJECT_HANDLE(session)
        for value in (h for h, o in kept.items() if o[1] == last_label):
            gone.assign(value)
            self.assertEqual(answer(lambda: session.getAttributeValue(gone, [CKA_CLASS])),
                             "CKR_OBJECT_HANDLE_INVALID")
        session.closeSession()

    def assert_kept(self, now, kept):
        with self.subTest("handles"):
            self.assertEqual({h: o[:2] for h, o in now.items()}, {h: o[:2] for h, o in kept.items()},
                             "each object left keeps its handle")
        with self.subTest("IDs"):
            if self.IDS_ARE_POSITIONS:
                # The card numbers its containers by position: a later one moves down.
                self.assertEqual(len({o[2] for o in now.values()}), len({o[2] for o in kept.values()}))
            else:
                self.assertEqual(now, kept, "each object left keeps its ID")


class KazTokenDeletionTest(DeletionCase):
    CARDS = {0: "kaztoken"}
    SLOT = "1"

    def containers_on_card(self):
        return [label for _, label in test_kaztoken.Token(self.stack.cards[0].state_file).map_entries()]


class AppletDeletion(DeletionCase):
    IDS_ARE_POSITIONS = True

    def containers_on_card(self):
        return [c["name"] for c in applet.card_state(self.stack)["containers"]]


class JaCartaDeletionTest(AppletDeletion):
    CARDS = {0: "jacarta"}
    SLOT = "2"


class ET72KDeletionTest(AppletDeletion):
    CARDS = {0: "et72k"}
    SLOT = "3"
