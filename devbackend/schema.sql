-- What a hosted Supabase project needs for Ostrilo: the tables `devices` and `snapshots`, their
-- privileges and row-level security policies, and the private storage bucket `snapshots` whose
-- objects live in one folder per user, named after the user's id.
--
-- Run it once in the project's SQL editor (or with psql as the postgres role). It can be run
-- again: every object is created only when missing and every policy is replaced.
--
-- The local stand-in (ostrilo-devbackend) answers as a project set up with exactly this file.

begin;

-- Tables ----------------------------------------------------------------------------------------

-- A machine of a user, filed by name. Names are not unique: the client takes the first match.
create table if not exists public.devices (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    name text not null,
    created_at timestamptz not null default now()
);

create index if not exists devices_user_id_name_idx on public.devices (user_id, name);

-- One stored snapshot document: the row points to the object `storage_path` in the bucket.
create table if not exists public.snapshots (
    id uuid primary key default gen_random_uuid(),
    device_id uuid not null references public.devices (id) on delete cascade,
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    storage_path text not null,
    size bigint not null check (size >= 0),
    created_at timestamptz not null default now()
);

-- The download asks for a device's newest rows first.
create index if not exists snapshots_device_id_created_at_idx on public.snapshots (device_id, created_at desc);
create index if not exists snapshots_user_id_idx on public.snapshots (user_id);

-- Privileges ------------------------------------------------------------------------------------

-- The project grants every role everything on new tables by default. The application only reads
-- and inserts, and only for a signed-in user; nobody updates or deletes through the API.
revoke all on table public.devices, public.snapshots from anon, authenticated;
grant select, insert on table public.devices, public.snapshots to authenticated;

-- Row-level security ----------------------------------------------------------------------------

alter table public.devices enable row level security;
alter table public.snapshots enable row level security;

drop policy if exists "devices_select_own" on public.devices;
create policy "devices_select_own" on public.devices
    for select to authenticated
    using ((select auth.uid()) = user_id);

drop policy if exists "devices_insert_own" on public.devices;
create policy "devices_insert_own" on public.devices
    for insert to authenticated
    with check ((select auth.uid()) = user_id);

drop policy if exists "snapshots_select_own" on public.snapshots;
create policy "snapshots_select_own" on public.snapshots
    for select to authenticated
    using ((select auth.uid()) = user_id);

-- A snapshot row may only name a device of the same user: the foreign key alone would accept
-- another user's device, since constraint checks do not see row-level security.
drop policy if exists "snapshots_insert_own" on public.snapshots;
create policy "snapshots_insert_own" on public.snapshots
    for insert to authenticated
    with check (
        (select auth.uid()) = user_id
        and exists (
            select 1 from public.devices d
            where d.id = device_id and d.user_id = (select auth.uid())
        )
    );

-- Storage ---------------------------------------------------------------------------------------

-- Private: objects are served only through the authenticated routes, to their owner.
insert into storage.buckets (id, name, public)
values ('snapshots', 'snapshots', false)
on conflict (id) do update set public = false;

-- The first folder of an object's name is its owner's id: "<user id>/<device slug>/<time>.json".
-- There is no update or delete policy: an existing name is never replaced, and an upload to it
-- is refused as a duplicate.
drop policy if exists "snapshots_objects_select_own_folder" on storage.objects;
create policy "snapshots_objects_select_own_folder" on storage.objects
    for select to authenticated
    using (
        bucket_id = 'snapshots'
        and (storage.foldername(name))[1] = (select auth.uid())::text
    );

drop policy if exists "snapshots_objects_insert_own_folder" on storage.objects;
create policy "snapshots_objects_insert_own_folder" on storage.objects
    for insert to authenticated
    with check (
        bucket_id = 'snapshots'
        and (storage.foldername(name))[1] = (select auth.uid())::text
    );

commit;

-- Let the REST interface see the new tables at once.
notify pgrst, 'reload schema';
