#!/usr/bin/python3
"""A second reader (and writer) of user stores, from the file formats alone.

read_user_store.py FOLDER [NAME]      prints "key<TAB>text" of every active
                                      user named by the index, sorted by key,
                                      with the text's line ends as "|"
read_user_store.py --all FOLDER       the same with inactive users
read_user_store.py --write FOLDER     makes a new store "users" from lines
                                      "key<TAB>text" on standard input (at
                                      most 682 keys: the index is one root)
"""
import struct
import sys

MARKER = 0xFEFEFAFA
KEY_BITS = 28
VALUE_MASK = (1 << (64 - KEY_BITS)) - 1
MAX_TEXT = 1 << 20


class Store:
    def __init__(self, folder, name):
        self.folder, self.name = folder, name
        head = open('%s/%sdata.bih' % (folder, name), 'rb').read(36)
        (self.next, self.records, _, self.block_size, self.per_file, self.total,
         self.marker) = struct.unpack('<QIIIIQI', head)
        self.files = {}

    def read(self, block, size):
        if block == 0 or block >= self.next:
            return None
        number = (block - 1) // self.per_file
        if number not in self.files:
            try:
                self.files[number] = open('%s/%sentrydata%04x.bid' % (self.folder, self.name, number), 'rb')
            except OSError:
                return None
        f = self.files[number]
        f.seek(((block - 1) % self.per_file) * self.block_size)
        data = f.read(size)
        return data if len(data) == size else None

    def key_entry(self, block):
        raw = self.read(block, 21)
        if raw is None:
            return None
        key, link, _seq, length = struct.unpack('<QQIB', raw)
        full = self.read(block, 21 + length)
        return None if full is None else (key, link, full[21:].decode('latin-1'))

    def chunk(self, block):
        raw = self.read(block, 28)
        if raw is None:
            return None
        marker, key, _link, _seq, length = struct.unpack('<IQQII', raw)
        if marker != self.marker or length > MAX_TEXT:
            return None
        full = self.read(block, 28 + length)
        return None if full is None else (key, full[28:])


def index_values(folder, name):
    head = open('%s/%sidx.bih' % (folder, name), 'rb').read(12)
    next_node, _, order = struct.unpack('<III', head)
    slot = 12 * order - 4
    values = []

    def node(n, depth):
        if depth > 32:
            return
        try:
            f = open('%s/%snodeidx%04x.bix' % (folder, name, (n - 1) >> 13), 'rb')
        except OSError:
            return
        f.seek(((n - 1) & 0x1fff) * slot)
        raw = f.read(4)
        if len(raw) < 4:
            return
        count = min(struct.unpack('<I', raw)[0], order - 1)
        body = f.read(4 * order + 8 * count)
        if count and len(body) < 4 * order + 8 * count:
            return
        children = struct.unpack_from('<%dI' % order, body) if count else ()
        entries = struct.unpack_from('<%dQ' % count, body, 4 * order) if count else ()
        for i in range(count + 1):
            if count and 2 <= children[i] < next_node:
                node(children[i], depth + 1)
            if i < count and entries[i] & VALUE_MASK:
                values.append(entries[i] & VALUE_MASK)

    node(1, 0)
    return values


def users(folder, active_only=True):
    keys = Store(folder, 'usersi')
    data = Store(folder, 'usersd')
    out = {}
    for head in index_values(folder, 'usersi'):
        block, seen = head, set()
        while block and block not in seen:
            seen.add(block)
            entry = keys.key_entry(block)
            if entry is None:
                break
            chain, link, key = entry
            text, at, first = b'', link, True
            visited = set()
            while at and at not in visited and len(text) <= MAX_TEXT:
                visited.add(at)
                chunk = data.chunk(at)
                if chunk is None:
                    break
                first = False
                at, piece = chunk
                text += piece
                if b'\0' in piece:
                    break
            if not first and key not in out:
                text = text.split(b'\0', 1)[0].decode('latin-1')
                lines = [line for line in text.replace('\r', '\n').split('\n') if line]
                status = [line[7:] for line in lines if line.lower().startswith('status=')]
                if not active_only or not status or status[0] == 'active':
                    out[key] = '|'.join(lines)
            block = chain if chain > block else 0
    return out


def write(folder, pairs):
    pairs = sorted(pairs.items(), key=lambda kv: kv[0])
    data, keys, index = bytearray(), bytearray(), {}

    def pad(buf, size):
        buf.extend(b'\0' * (-len(buf) % size))

    def hash_key(b):
        h = 0
        for c in b:
            c = c - 256 if c >= 128 else c
            h = ((h * 16777619) & 0xffffffff) ^ (c & 0xffffffff)
        for c in b:
            c = c - 256 if c >= 128 else c
            h = (h * 65599 + c) & 0xffffffff
        return h % ((1 << KEY_BITS) - 1)

    chains = {}
    for key, text in pairs:
        body = text.replace('|', '\n').encode('latin-1')
        size = max(len(body) + 1, 1024)
        chunk_block = len(data) // 64 + 1
        data += struct.pack('<IQQII', MARKER, 0, 0, 1, size) + body + b'\0' * (size - len(body))
        pad(data, 64)
        raw = key.lower().encode('latin-1')
        key_block = len(keys) // 16 + 1
        keys += struct.pack('<QQIB', 0, chunk_block, 1, len(raw)) + raw
        pad(keys, 16)
        h = hash_key(raw)
        if h in chains:
            prev = chains[h][-1]
            struct.pack_into('<Q', keys, (prev - 1) * 16, key_block)
            chains[h].append(key_block)
        else:
            chains[h] = [key_block]
            index[h] = key_block
    for name, buf, size, per in (('usersd', data, 64, 526315), ('usersi', keys, 16, 2173913)):
        open('%s/%sentrydata0000.bid' % (folder, name), 'wb').write(bytes(buf))
        marker = MARKER if name == 'usersd' else 0
        open('%s/%sdata.bih' % (folder, name), 'wb').write(
            struct.pack('<QIIIIQI', len(buf) // size + 1, len(pairs), 0, size, per, 50000000, marker))
    order = 683
    entries = sorted((h << (64 - KEY_BITS)) | b for h, b in index.items())
    assert len(entries) < order
    node = struct.pack('<I', len(entries)) + b'\0' * (4 * order) + b''.join(struct.pack('<Q', e) for e in entries)
    open('%s/usersinodeidx0000.bix' % folder, 'wb').write(node)
    open('%s/usersiidx.bih' % folder, 'wb').write(struct.pack('<III', 2, 0, order))


def main():
    args = sys.argv[1:]
    if args and args[0] == '--write':
        pairs = {}
        for line in sys.stdin:
            key, _, text = line.rstrip('\n').partition('\t')
            pairs[key] = text
        write(args[1], pairs)
        return 0
    active = True
    if args and args[0] == '--all':
        active, args = False, args[1:]
    for key, text in sorted(users(args[0], active).items()):
        print('%s\t%s' % (key, text))
    return 0


if __name__ == '__main__':
    sys.exit(main())
