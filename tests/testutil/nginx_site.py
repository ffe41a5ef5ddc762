"""nginx serving one folder on 127.0.0.1 for the script tests."""
import os


def nginx_command(folder, port, root, feed_type='application/rss+xml', access_log=True, connections=1024):
    """Writes folder/nginx.conf and returns the command line that runs it.

    One worker serves root on 127.0.0.1:port, answering .xml files as
    feed_type; its temporary files go under folder/tmp and, with access_log,
    each request is logged to folder/access.log as "$status $request_uri".
    """
    os.makedirs(os.path.join(folder, 'tmp'), exist_ok=True)
    log = ("  log_format feeds '$status $request_uri';\n  access_log %s/access.log feeds;\n" % folder
           if access_log else '  access_log off;\n')
    text = ('%sworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n'
            'events { worker_connections %d; }\nhttp {\n%s'
            '  client_body_temp_path %s/tmp/body;\n  proxy_temp_path %s/tmp/proxy;\n'
            '  fastcgi_temp_path %s/tmp/fastcgi;\n  uwsgi_temp_path %s/tmp/uwsgi;\n'
            '  scgi_temp_path %s/tmp/scgi;\n  types { %s xml; }\n'
            '  server {\n    listen 127.0.0.1:%d;\n    location / { root %s; }\n  }\n}\n') % (
                'user root;\n' if os.geteuid() == 0 else '', folder, folder, connections, log,
                folder, folder, folder, folder, folder, feed_type, port, root)
    with open(os.path.join(folder, 'nginx.conf'), 'w') as f:
        f.write(text)
    return ['/usr/sbin/nginx', '-p', folder, '-c', folder + '/nginx.conf', '-g', 'daemon off;']
